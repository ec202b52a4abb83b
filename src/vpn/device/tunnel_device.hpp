#pragma once
// Bringing a WireGuard tunnel up: keys from their text, the engine session,
// the peer's address, the one UDP socket and the first handshake.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "vpn/config/vpn_error.hpp"
#include "vpn/config/wireguard_config.hpp"
#include "vpn/wireguard/engine.hpp"

namespace vespra::vpn {

/// Handshake attempts before start-up gives up.
inline constexpr int HANDSHAKE_ATTEMPTS = 5;
/// How long each attempt waits for the peer's answer.
inline constexpr std::chrono::milliseconds HANDSHAKE_RECEIVE_TIMEOUT{5000};
/// Largest datagram read from the peer.
inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 2048;
/// Output buffer for decapsulation, timers and handshake initiations.
inline constexpr std::size_t ENGINE_BUFFER_SIZE = 2048;
/// Extra room when encapsulating one packet.
inline constexpr std::size_t ENCAPSULATE_OVERHEAD = 256;
/// The engine's session index.
inline constexpr std::uint32_t ENGINE_SESSION_INDEX = 0;
/// Local address of the UDP socket (any IPv4 address, port chosen by the system).
inline constexpr std::string_view LOCAL_UDP_ADDRESS = "0.0.0.0:0";

/// The host and port of an endpoint text.
struct HostPort {
    std::string host;
    std::string port;
};

/// Splits "host:port" (or "[v6]:port") the way socket-address texts are
/// read; none, with `error` set, when the text has no valid port.
std::optional<HostPort> split_host_port(std::string_view text, std::string& error);

/// The host and port of an endpoint that names its host by name (not by
/// address); none otherwise.
std::optional<HostPort> endpoint_host_name(std::string_view endpoint);

/// Decodes a 32-byte key from strict base64.
VpnResult<wireguard::Key> parse_key(std::string_view text);

/// Builds the engine session for the configuration's keys and keepalive.
VpnResult<std::unique_ptr<wireguard::Tunnel>> create_tunnel(const config::WireGuardConfig& config);

/// Resolves "host:port" with the system resolver (blocking) and takes the
/// first address.
VpnResult<boost::asio::ip::udp::endpoint> resolve_endpoint(const boost::asio::any_io_executor& executor,
                                                           std::string_view endpoint);

/// Opens the UDP socket bound to LOCAL_UDP_ADDRESS, or to "[::]:0" when
/// `protocol` is IPv6 (pass the resolved endpoint's protocol, so that a
/// peer whose name resolves to an IPv6 address first is reachable).
VpnResult<boost::asio::ip::udp::socket> open_udp_socket(
    const boost::asio::any_io_executor& executor,
    boost::asio::ip::udp protocol = boost::asio::ip::udp::v4());

/// Puts the socket into non-blocking mode (after the first handshake).
VpnResult<void> set_non_blocking(boost::asio::ip::udp::socket& socket);

/// The first handshake: up to HANDSHAKE_ATTEMPTS initiations, each waiting
/// `attempt_timeout` for the answer. Logs a warning per failed attempt.
boost::asio::awaitable<VpnResult<void>> do_handshake(
    wireguard::Tunnel& tunnel, boost::asio::ip::udp::socket& socket, const boost::asio::ip::udp::endpoint& endpoint,
    std::chrono::milliseconds attempt_timeout = HANDSHAKE_RECEIVE_TIMEOUT);

}  // namespace vespra::vpn

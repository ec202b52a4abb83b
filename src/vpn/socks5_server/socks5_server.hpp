#pragma once
// A SOCKS5 proxy on 127.0.0.1 whose outgoing TCP connections leave through
// the WireGuard tunnel: client sockets are the host's, tunnel sockets are
// the user-space stack's. One task runs everything in fixed passes of
// about two milliseconds.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vpn/config/vpn_error.hpp"
#include "vpn/config/wireguard_config.hpp"
#include "vpn/socks5_server/socks5_wire.hpp"

namespace vespra::vpn::socks5_server {

using socks5::parse_cidr_address;

/// Stack socket receive and send buffers.
inline constexpr std::size_t STACK_BUFFER_SIZE = 65536;
/// Read size while negotiating.
inline constexpr std::size_t NEGOTIATION_READ_SIZE = 512;
/// Largest read from a client per pass while relaying.
inline constexpr std::size_t RELAY_READ_SIZE = 4096;
/// The engine's timers run every this many passes.
inline constexpr std::uint64_t TIMER_PASSES = 500;

/// The server; `run` consumes it.
struct WireGuardSocks5Server {
    config::WireGuardConfig config;
    std::uint16_t port = 0;
    std::string worker_id;
    std::optional<std::string> config_path;

    /// Start-up (tunnel, handshake, stack, listener, write-back of the
    /// address), then serves for ever. Returns only when start-up fails.
    boost::asio::awaitable<VpnResult<void>> run() &&;
};

/// The server's whole life; `run` hands the server over to this.
boost::asio::awaitable<VpnResult<void>> run_server(WireGuardSocks5Server server);

}  // namespace vespra::vpn::socks5_server

#pragma once
// A SOCKS5 proxy on 127.0.0.1 whose outgoing TCP connections leave through
// the WireGuard tunnel: client sockets are the host's, tunnel sockets are
// the user-space stack's. One thread runs it all: the loop wakes when a
// datagram arrives, a client can be read or written, or a timer is due.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vpn/config/vpn_error.hpp"
#include "vpn/config/wireguard_config.hpp"
#include "vpn/socks5_server/client_session.hpp"
#include "vpn/socks5_server/socks5_wire.hpp"

namespace vespra::vpn::socks5_server {

using socks5::parse_cidr_address;

/// How often the engine's timers run (keepalives, rekeying, expiry).
inline constexpr std::chrono::milliseconds ENGINE_TIMER_INTERVAL{250};
/// Bulk datagrams to the peer leave at the pace of stack::Pacer, which the
/// connections' path models feed (stack::PathModel).
/// Packets of the stack up to this size (acknowledgements, with SACK
/// blocks) leave ahead of queued bulk data.
inline constexpr std::size_t URGENT_PACKET_SIZE = 128;
/// Bulk packets waiting for the pacer at which the stack holds new data
/// back (stack::Interface::set_output_limit): a few milliseconds' worth at
/// the rates the tunnel carries.
inline constexpr std::size_t OUTPUT_LIMIT = 128;
/// Bare acknowledgements of one connection, each superseded by the next in
/// the same batch, left out in a row at most: the stack acknowledges every
/// second segment, so one goes for every eight segments received.
inline constexpr std::size_t ACK_THINNING = 3;

/// The server; `run` consumes it.
struct WireGuardSocks5Server {
    config::WireGuardConfig config;
    std::uint16_t port = 0;
    /// Called with the bound port once the listener is ready, before the
    /// first connection is served (the worker reports the address there).
    std::function<void(std::uint16_t)> on_listening;
    /// See NEGOTIATION_TIME_LIMIT.
    std::chrono::milliseconds negotiation_limit = NEGOTIATION_TIME_LIMIT;

    /// Start-up (tunnel, handshake, stack, listener, `on_listening`), then
    /// serves for ever. Returns only when start-up fails.
    boost::asio::awaitable<VpnResult<void>> run() &&;
};

/// The server's whole life; `run` hands the server over to this.
boost::asio::awaitable<VpnResult<void>> run_server(WireGuardSocks5Server server);

}  // namespace vespra::vpn::socks5_server

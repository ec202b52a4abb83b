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
/// Bulk datagrams sent to the peer at once, and the pause before the next
/// ones while more wait: at most 40,000 a second (about 58 MB/s of full
/// ones); small packets are not held. Measured against a peer whose socket buffer holds about 90
/// datagrams: 16 every 100 us lost hundreds per 16 MiB sent at 40 ms.
inline constexpr std::size_t PACING_BURST = 8;
inline constexpr std::chrono::microseconds PACING_GAP{200};
/// A pacing wake-up that comes late (a busy machine) may send what fell
/// due meanwhile, up to this many at once, so that the rate holds without
/// bursts the peer's buffer cannot take.
inline constexpr std::size_t PACING_MAX_BURST = 32;
/// The pacing rate follows the losses the stack sees: cut to 70% on a
/// loss (once per PACING_CUT_SPACING, so one loss episode counts once),
/// grown back by PACING_RATE_GROWTH datagrams a second every second, between
/// PACING_MIN_RATE and the fixed ceiling above. A peer that drains slower
/// than the ceiling (a busy machine, a small socket buffer) then gets a
/// steady stream near what it takes instead of bursts that overflow it.
inline constexpr double PACING_MIN_RATE = 2000;
inline constexpr double PACING_RATE_GROWTH = 10000;
inline constexpr std::chrono::milliseconds PACING_CUT_SPACING{100};
/// Once every sending connection has a model of its path, the rate is the
/// sum of their pacing rates instead (see stack::PathModel). The models
/// count bytes of data: a full datagram carries one segment of this size.
inline constexpr double PACED_SEGMENT_BYTES = 1380;
/// Packets of the stack up to this size (acknowledgements, with SACK
/// blocks) leave ahead of queued bulk data.
inline constexpr std::size_t URGENT_PACKET_SIZE = 128;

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

#pragma once
// Internal entry points shared by the server's translation units.

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy_server/server/connectors.hpp"
#include "proxy_server/proxy_server.hpp"
#include "proxy_server/server/shadowsocks.hpp"
#include "proxy_server/upstream/upstream.hpp"

namespace vespra::proxy_server {

/// Races `op` (an operation made with `asio::deferred`) against a deadline
/// on `timer`: the completion order, then the operation's results, then the
/// timer's. The loser is cancelled and has ended when this completes; the
/// deadline came first when `deadline_first(order)`. Request heads are read
/// this way: established tunnels and requests being served have no such
/// limit.
template <class Op>
auto before_deadline(asio::steady_timer& timer, std::chrono::steady_clock::time_point deadline, Op op) {
    timer.expires_at(deadline);
    return asio::experimental::make_parallel_group(std::move(op), timer.async_wait(asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}
inline bool deadline_first(const std::array<std::size_t, 2>& order) noexcept { return order[0] == 1; }

/// Waits until `socket` has something to read (or has ended) before
/// `deadline`: false when the deadline came first or the wait failed.
inline asio::awaitable<bool> readable_before(tcp::socket& socket, asio::steady_timer& timer,
                                             std::chrono::steady_clock::time_point deadline) {
    auto race = before_deadline(timer, deadline, socket.async_wait(tcp::socket::wait_read, asio::deferred));
    auto [order, ec, timer_ec] = co_await std::move(race);
    co_return !deadline_first(order) && !ec;
}

/// The upstream side of a tunnel as opened, with any bytes the upstream
/// sent right behind its handshake reply.
struct OpenedUpstream {
    std::unique_ptr<AsyncStream> stream;
    std::string payload;
};

/// Opens the upstream side for (host, port): directly when `bypass` or the
/// upstream is direct, else through the upstream's one connector for its
/// kind. `log_handshake`: the HTTP proxy's answer is logged (tunnels).
asio::awaitable<Result<OpenedUpstream, Failure>> open_upstream(std::string host, std::uint16_t port,
                                                                   UpstreamHandle upstream, bool bypass,
                                                                   bool log_handshake);

/// `open_upstream` bounded by the connect limit (name resolution, TCP
/// connect and the upstream's whole handshake) while the client is
/// watched: bytes it sends meanwhile are appended to `early`, and a client
/// that hangs up ends the set-up at once, releasing both sockets.
asio::awaitable<Result<OpenedUpstream, Failure>> open_upstream_for(tcp::socket& client, std::string& early,
                                                                       std::string host, std::uint16_t port,
                                                                       UpstreamHandle upstream, bool bypass,
                                                                       bool log_handshake);

/// Answers the client "200 Connection Established" (then anything the
/// upstream sent behind its reply), relays `early` (bytes the client sent
/// behind its head) to the upstream, and starts the two pumps, which count
/// the bytes and record the totals for `domain`.
asio::awaitable<Result<void>> relay_tunnel(tcp::socket client, OpenedUpstream opened, std::string early,
                                           std::string domain);

/// A CONNECT connection whose head has been gathered: parse, filter, open
/// the upstream side, answer 200 and relay until the first direction ends.
/// The error text is logged by the caller ("CONNECT tunnel ended with error: {}").
asio::awaitable<Result<void>> handle_connect_from_buffer(tcp::socket client, std::string head,
                                                         UpstreamHandle upstream, BypassHandle bypass,
                                                         BlocklistHandle blocklist);

/// Answers a request head that cannot be served with `status` and `body`
/// and ends the connection, reading and dropping what still comes for a
/// moment so that the answer is not lost to a reset.
asio::awaitable<void> refuse_head(tcp::socket& client, unsigned status, std::string_view body);

/// `refuse_head` with 431, for a request head over HEAD_SIZE_LIMIT.
asio::awaitable<void> refuse_oversized_head(tcp::socket& client);

/// Serves a plain HTTP/1.1 connection whose first bytes are `prefix`. The
/// first request head must be complete by `first_head_by`, every later one
/// within `head_limit` of the server waiting for it.
asio::awaitable<void> serve_http(tcp::socket client, std::string prefix, UpstreamHandle upstream,
                                 BypassHandle bypass, BlocklistHandle blocklist,
                                 std::chrono::steady_clock::time_point first_head_by,
                                 std::chrono::milliseconds head_limit, std::shared_ptr<HopPool> pool);

}  // namespace vespra::proxy_server

#pragma once
// Internal entry points shared by the server's translation units.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "proxy_server/server/connectors.hpp"
#include "proxy_server/proxy_server.hpp"
#include "proxy_server/server/shadowsocks.hpp"
#include "proxy_server/upstream/upstream.hpp"

namespace vespra::proxy_server {

/// Ends a connection whose request head does not arrive in time. While
/// armed, expiry shuts the socket down both ways: a pending read ends at
/// once and so does every later one, and the connection closes without a
/// reply. Established tunnels and requests being served are never armed,
/// so they keep no idle limit. Lives in the connection's frame beside the
/// socket it watches, on that socket's thread.
class HeadDeadline {
public:
    explicit HeadDeadline(tcp::socket& socket) : socket_(&socket), timer_(socket.get_executor()) {}
    ~HeadDeadline() { disarm(); }
    HeadDeadline(const HeadDeadline&) = delete;
    HeadDeadline& operator=(const HeadDeadline&) = delete;

    /// Arms (or moves) the deadline.
    void arm(std::chrono::steady_clock::time_point at) {
        disarm();
        watch_ = std::make_shared<Watch>(Watch{socket_, &expired_});
        timer_.expires_at(at);
        timer_.async_wait([watch = watch_](const error_code& ec) {
            // Disarmed meanwhile: the socket may be gone.
            if (ec || !watch->socket) return;
            *watch->expired = true;
            error_code ignored;
            watch->socket->shutdown(tcp::socket::shutdown_both, ignored);
            watch->socket->cancel(ignored);
        });
    }
    bool armed() const noexcept { return watch_ != nullptr; }
    void disarm() {
        if (!watch_) return;
        watch_->socket = nullptr;
        watch_.reset();
        timer_.cancel();
    }
    /// True once the deadline has passed while armed.
    bool expired() const noexcept { return expired_; }

private:
    struct Watch {
        tcp::socket* socket;  ///< null once disarmed
        bool* expired;
    };
    tcp::socket* socket_;
    asio::steady_timer timer_;
    std::shared_ptr<Watch> watch_;
    bool expired_ = false;
};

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

/// Answers 431 to a request head over HEAD_SIZE_LIMIT and ends the
/// connection, reading and dropping what still comes for a moment so that
/// the answer is not lost to a reset.
asio::awaitable<void> refuse_oversized_head(tcp::socket& client);

/// Serves a plain HTTP/1.1 connection whose first bytes are `prefix`. The
/// first request head must be complete by `first_head_by`, every later one
/// within `head_limit` of the server waiting for it.
asio::awaitable<void> serve_http(tcp::socket client, std::string prefix, UpstreamHandle upstream,
                                 BypassHandle bypass, BlocklistHandle blocklist,
                                 std::chrono::steady_clock::time_point first_head_by,
                                 std::chrono::milliseconds head_limit, std::shared_ptr<HopPool> pool);

}  // namespace vespra::proxy_server

#pragma once
// Internal entry points shared by the server's translation units.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "proxy_server/proxy_server.hpp"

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

/// A CONNECT connection whose head has been gathered: parse, filter, open
/// the upstream side, answer 200 and relay until the first direction ends.
/// The error text is logged by the caller ("CONNECT tunnel ended with error: {}").
asio::awaitable<Result<void>> handle_connect_from_buffer(tcp::socket client, std::string head,
                                                         std::optional<std::string> upstream, BypassHandle bypass,
                                                         BlocklistHandle blocklist);

/// Serves a plain HTTP/1.1 connection whose first bytes are `prefix`. The
/// first request head must be complete by `first_head_by`, every later one
/// within `head_limit` of the server waiting for it.
asio::awaitable<void> serve_http(tcp::socket client, std::string prefix, std::optional<std::string> upstream,
                                 BypassHandle bypass, BlocklistHandle blocklist,
                                 std::chrono::steady_clock::time_point first_head_by,
                                 std::chrono::milliseconds head_limit);

}  // namespace vespra::proxy_server

#pragma once
// The local proxy server of a proxy worker: the loopback listener, the
// classification of each client connection (raw CONNECT tunnel or plain
// HTTP/1.1), the stream wrappers used by both, and the request filters.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "common/result.hpp"
#include "proxy_server/upstream/filters.hpp"

namespace vespra::traffic_stats {
class LiveTrafficTracker;
}

namespace vespra::proxy_server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

struct Upstream;  // upstream.hpp
class HopPool;    // plain_http.hpp

/// Shared read-only filters; a per-connection copy costs one count.
using BypassHandle = std::shared_ptr<const BypassMatcher>;
using BlocklistHandle = std::shared_ptr<const BlocklistMatcher>;

/// Outcome of one read or write: the error (if any) and the byte count.
using IoResult = std::pair<error_code, std::size_t>;

/// An owned bidirectional upstream byte stream of any concrete kind.
class AsyncStream {
public:
    virtual ~AsyncStream() = default;
    /// Reads at least one byte, or reports end of stream / an error.
    virtual asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) = 0;
    /// Writes at least one byte, or reports an error.
    virtual asio::awaitable<IoResult> write_some(asio::const_buffer buffer) = 0;
    /// Pushes out anything the stream holds back; plain sockets hold nothing.
    virtual asio::awaitable<error_code> flush();
    /// Ends the write side ("not connected" counts as success).
    virtual error_code shutdown_write() = 0;
    /// Closes the connection at once; a pending read or write ends with an
    /// error (an abandoned request, an idle upstream).
    virtual void close() noexcept = 0;
    /// The TCP socket underneath when the stream passes bytes unchanged, so
    /// that a relay may move them socket to socket.
    virtual tcp::socket* tcp_socket() noexcept { return nullptr; }
    /// The TCP socket at the bottom of the stream, whatever runs on it: a
    /// kept connection is checked there for a close that came while idle.
    virtual tcp::socket* lowest_socket() noexcept { return tcp_socket(); }
};

/// A plain (or SOCKS- / CONNECT-prepared) TCP connection as an AsyncStream.
class TcpStream final : public AsyncStream {
public:
    explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {}
    asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
    asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override;
    error_code shutdown_write() override;
    void close() noexcept override {
        error_code ignored;
        socket_.close(ignored);
    }
    tcp::socket* tcp_socket() noexcept override { return &socket_; }

private:
    tcp::socket socket_;
};

/// A shared byte counter; the creator keeps a copy to read it later.
using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

/// Counts the bytes read from and written to an upstream stream, into its
/// own counters and into the live tracker's running totals.
class CountingStream {
public:
    /// Fresh counters at 0.
    explicit CountingStream(std::unique_ptr<AsyncStream> inner);

    Counter bytes_read() const { return bytes_read_; }
    Counter bytes_written() const { return bytes_written_; }
    AsyncStream& inner() noexcept { return *inner_; }

    asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer);
    asio::awaitable<IoResult> write_some(asio::const_buffer buffer);
    asio::awaitable<error_code> flush() { return inner_->flush(); }
    error_code shutdown_write() { return inner_->shutdown_write(); }

    /// Accounting for bytes moved on `inner()` directly (the socket-to-socket
    /// relay): k bytes delivered by a read / accepted by a write.
    void note_read(std::size_t k) noexcept;
    void note_written(std::size_t k) noexcept;

private:
    std::unique_ptr<AsyncStream> inner_;
    Counter bytes_read_;
    Counter bytes_written_;
    // The process's tracker is set once before the server starts; keeping the
    // handle spares the slot's lock on every chunk.
    std::shared_ptr<traffic_stats::LiveTrafficTracker> tracker_;
};

/// Replays bytes already taken from the socket before reading it again, so
/// that a parser sees the connection from its first byte.
template <class Inner = tcp::socket>
class PrependReader {
public:
    using executor_type = typename Inner::executor_type;

    /// `prefix` is delivered before anything read from `inner`.
    PrependReader(Inner inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

    executor_type get_executor() noexcept { return inner_.get_executor(); }
    Inner& inner() noexcept { return inner_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        if (position_ < prefix_.size()) {
            std::size_t n = asio::buffer_copy(buffers, asio::buffer(prefix_.data() + position_, prefix_.size() - position_));
            position_ += n;
            return asio::async_initiate<Token, void(error_code, std::size_t)>(
                [](auto handler, executor_type ex, std::size_t count) {
                    auto target = asio::get_associated_executor(handler, ex);
                    asio::post(target, [h = std::move(handler), count]() mutable { std::move(h)(error_code{}, count); });
                },
                token, get_executor(), n);
        }
        return inner_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return inner_.async_write_some(buffers, std::forward<Token>(token));
    }

    /// True while replayed bytes remain (a read would not wait).
    bool replaying() const noexcept { return position_ < prefix_.size(); }

    /// The replayed bytes not yet read (a connection that changes hands).
    std::string take_rest() {
        std::string rest = prefix_.substr(position_);
        prefix_.clear();
        position_ = 0;
        return rest;
    }

    /// Ends the write side of the TCP connection.
    error_code shutdown_write() {
        error_code ec;
        inner_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec == asio::error::not_connected) ec = {};
        return ec;
    }

private:
    Inner inner_;
    std::string prefix_;
    std::size_t position_ = 0;
};

/// How long a client has, from its connection, to send its CONNECT or
/// request head (and, on a kept-alive connection, each next request head
/// from the moment the server waits for it); then the connection is closed
/// without a reply. A client that connects and sends nothing, or stops in
/// the middle of a head, would otherwise hold its task for ever.
inline constexpr std::chrono::milliseconds HEAD_TIME_LIMIT{60'000};

/// Serves one client connection to its end; reports nothing to the caller.
asio::awaitable<void> handle_proxy_connection(tcp::socket client, std::shared_ptr<const Upstream> upstream,
                                              BypassHandle bypass, BlocklistHandle blocklist,
                                              std::chrono::milliseconds head_limit = HEAD_TIME_LIMIT,
                                              std::shared_ptr<HopPool> pool = {});

/// What every connection of a worker shares, built once at start-up.
struct ServerSetup {
    std::shared_ptr<const Upstream> upstream;
    BypassHandle bypass;
    BlocklistHandle blocklist;
    /// See HEAD_TIME_LIMIT.
    std::chrono::milliseconds head_limit = HEAD_TIME_LIMIT;
};

/// Serves a ready listener for ever: one accept loop on the calling
/// executor and one on each other executor of `workers` (the runtime's
/// threads), each connection on the thread that accepted it.
asio::awaitable<void> serve(tcp::acceptor listener, ServerSetup setup, std::vector<asio::any_io_executor> workers = {});

/// Longest URL text a log line shows; the rest is cut.
inline constexpr std::size_t MAX_LOGGED_URL = 256;

/// The upstream URL for logs: user name and password left out (all up to
/// the last "@"), control characters escaped, cut at MAX_LOGGED_URL.
std::string redact_upstream(std::string_view upstream);

}  // namespace vespra::proxy_server

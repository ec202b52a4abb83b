// CONNECT tunnels on fresh connections: the request line, the filters, the
// fixed replies and the two pumps of the relay (the upstream side is
// opened by the connectors).

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging.hpp"
#include "common/panic.hpp"
#include "common/socket_drain.hpp"
#include "proxy_server/server/connectors.hpp"
#include "proxy_server/upstream/upstream.hpp"
#include "proxy_server/server/shadowsocks.hpp"
#include "proxy_server/server/handlers.hpp"
#include "proxy_server/wire.hpp"
#include "traffic_stats/live_tracker.hpp"

namespace vespra::proxy_server {
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

/// Bytes moved per read on the socket-to-socket path. The buffer belongs to
/// the thread, not to the tunnel, so an idle tunnel holds no buffer at all:
/// a pump only uses it between two suspensions.
constexpr std::size_t RELAY_CHUNK = 512 * 1024;
/// The pump's own buffer, kept while it waits: one read of a typical small
/// message (a request, a short response) fits.
constexpr std::size_t HELD_CHUNK = 2048;
/// Reads in a row before a pump lets other connections of its thread run.
constexpr int READS_BEFORE_YIELD = 16;
/// Buffer of the generic relay (streams that are not plain sockets), and
/// the larger one a pump takes once it carries bulk data.
constexpr std::size_t GENERIC_CHUNK = 16 * 1024;
constexpr std::size_t GENERIC_BULK_CHUNK = 256 * 1024;
/// A pump that has moved this much is carrying bulk data: from then on the
/// bytes go socket to pipe to socket inside the kernel, never copied out.
constexpr std::uint64_t SPLICE_AFTER = 256 * 1024;
/// Pipe capacity asked for on the spliced path.
constexpr int SPLICE_PIPE_SIZE = 1024 * 1024;

char* relay_buffer() {
    thread_local std::unique_ptr<char[]> buffer(new char[RELAY_CHUNK]);
    return buffer.get();
}

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get(log::SERVER);
    return l;
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

/// One established tunnel, shared by its two pumps; the sockets close when
/// the second pump ends.
struct Tunnel {
    Tunnel(tcp::socket c, std::unique_ptr<AsyncStream> u, std::string d)
        : client(std::move(c)), upstream(std::move(u)), domain(std::move(d)) {}
    ~Tunnel() {
        // Closed here, not by the destructors: those turn the linger off
        // that makes the close a reset.
        if (!reset) return;
        error_code ignored;
        client.close(ignored);
        if (tcp::socket* socket = upstream.inner().lowest_socket()) socket->close(ignored);
    }
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;
    tcp::socket client;
    CountingStream upstream;
    std::string domain;
    std::atomic<bool> first_ended{false};
    bool reset = false;  ///< a peer failed: both are reset when the tunnel goes
};

/// A peer that failed (a reset, a connection lost) has not ended its stream:
/// both peers are reset rather than ended, so that neither can take a cut
/// stream for a whole one. The sockets close, with the reset, when the
/// second pump ends; reading nothing more on either side ends it soon.
void reset_both(Tunnel& t) {
    t.reset = true;
    error_code ignored;
    for (tcp::socket* socket : {&t.client, t.upstream.inner().lowest_socket()}) {
        if (!socket || !socket->is_open()) continue;
        socket->set_option(tcp::socket::linger(true, 0), ignored);
        socket->shutdown(tcp::socket::shutdown_receive, ignored);
        socket->cancel(ignored);
    }
}

/// Before a pump's failure resets both peers: what it already wrote towards
/// the other peer is given time to be taken (a client reading late still
/// gets every byte that came before the failure).
asio::awaitable<void> drain_before_reset(Tunnel& t, bool to_target) {
    tcp::socket* to = to_target ? t.upstream.inner().lowest_socket() : &t.client;
    if (to) co_await net::wait_until_taken(*to, net::TAKE_BEFORE_RESET, [&t] { return t.reset; });
}

const char* direction_name(bool to_target) { return to_target ? "client->target" : "target->client"; }

/// Bookkeeping when a pump ends: the first one records the tunnel's totals;
/// every end is passed on as a half-close to the other peer.
void pump_ended(Tunnel& t, bool to_target, std::uint64_t total, const error_code& failure) {
    if (failure)
        logger()->debug("Error forwarding {}: {}", direction_name(to_target), failure.message());
    else
        logger()->trace("Tunneled {} bytes from {}", total, direction_name(to_target));

    if (!t.first_ended.exchange(true)) {
        logger()->trace(to_target ? "Client->target tunnel closed" : "Target->client tunnel closed");
        auto sent = t.upstream.bytes_written()->load();
        auto received = t.upstream.bytes_read()->load();
        logger()->trace("Tunnel closed - sent: {} bytes, received: {} bytes", sent, received);
        if (auto tracker = traffic_stats::get_traffic_tracker()) tracker->update_domain_bytes(t.domain, sent, received);
    }
    if (t.reset) return;
    if (failure && failure != asio::error::operation_aborted) {
        reset_both(t);
        return;
    }
    // A peer that ended its direction has its end passed on, so that the
    // other peer is not left waiting for bytes that will never come.
    error_code ignored;
    if (to_target)
        t.upstream.shutdown_write();
    else
        t.client.shutdown(tcp::socket::shutdown_send, ignored);
}

/// What a non-blocking read (or splice) from a socket came to.
enum class Step { moved, empty, ended, failed };
Step classify(ssize_t n, error_code& failure) {
    if (n > 0) return Step::moved;
    if (n == 0) return Step::ended;
    int err = errno;
    if (err == EINTR || would_block(err)) return Step::empty;
    failure = error_code(err, asio::error::get_system_category());
    return Step::failed;
}

/// Waits until `socket` has something to read; false (with `failure` set)
/// when the wait itself fails.
asio::awaitable<bool> wait_readable(tcp::socket& socket, error_code& failure) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
    if (ec) failure = ec;
    co_return !ec;
}

/// A pipe between two sockets for splice(2); closed with the pump.
struct SplicePipe {
    int read_end = -1, write_end = -1;
    std::size_t held = 0;  ///< bytes in the pipe not yet passed on
    bool failed = false;   ///< could not be created: keep copying
    SplicePipe() = default;
    SplicePipe(const SplicePipe&) = delete;
    SplicePipe& operator=(const SplicePipe&) = delete;
    ~SplicePipe() {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
    }
    bool ready() {
        if (read_end >= 0) return true;
        if (failed) return false;
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
            failed = true;
            return false;
        }
        read_end = fds[0];
        write_end = fds[1];
        (void)::fcntl(write_end, F_SETPIPE_SZ, SPLICE_PIPE_SIZE);
        return true;
    }
};

/// Passes `n` bytes a pump has read on to the other socket, counting what
/// went out. False (with `failure` set) when the write fails.
asio::awaitable<bool> relay_out(Tunnel& t, bool to_target, tcp::socket& to, const char* data, std::size_t n,
                                std::uint64_t& total, error_code& failure) {
    std::size_t written = 0;
    auto ec = co_await write_all(to, std::string_view(data, n), &written);
    if (to_target) t.upstream.note_written(written);
    total += written;
    if (ec) failure = ec;
    co_return !ec;
}

/// Socket to socket: wait through a read into the pump's small buffer, take
/// anything more through the thread's large buffer, and park only the
/// unwritten rest of a chunk on the heap while the receiver is slow. Bulk
/// transfers switch to splice(2) through a pipe of their own.
asio::awaitable<void> tcp_pump(std::shared_ptr<Tunnel> t, bool to_target) {
    tcp::socket& upstream = *t->upstream.inner().tcp_socket();
    tcp::socket& from = to_target ? t->client : upstream;
    tcp::socket& to = to_target ? upstream : t->client;
    std::uint64_t total = 0;
    error_code failure;
    int reads = 0;
    SplicePipe pipe;
    std::unique_ptr<char[]> held;
    for (;;) {
        if (total >= SPLICE_AFTER && pipe.ready()) {
            // Into the pipe: zero means end of stream; EAGAIN means the socket
            // is empty (the pipe is always drained before the next read).
            ssize_t n = ::splice(from.native_handle(), nullptr, pipe.write_end, nullptr, SPLICE_PIPE_SIZE,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            auto step = classify(n, failure);
            if (step == Step::ended || step == Step::failed) break;
            if (step == Step::empty) {
                reads = 0;
                if (!co_await wait_readable(from, failure)) break;
                continue;
            }
            if (!to_target) t->upstream.note_read(static_cast<std::size_t>(n));
            pipe.held += static_cast<std::size_t>(n);
            while (pipe.held > 0) {
                ssize_t m = ::splice(pipe.read_end, nullptr, to.native_handle(), nullptr, pipe.held,
                                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (m > 0) {
                    pipe.held -= static_cast<std::size_t>(m);
                    total += static_cast<std::uint64_t>(m);
                    if (to_target) t->upstream.note_written(static_cast<std::size_t>(m));
                    continue;
                }
                int err = m < 0 ? errno : EPIPE;
                if (err == EINTR) continue;
                if (!would_block(err)) {
                    failure = error_code(err, asio::error::get_system_category());
                    break;
                }
                auto [wec] = co_await to.async_wait(tcp::socket::wait_write, use_tuple);
                if (wec) {
                    failure = wec;
                    break;
                }
            }
            if (failure) break;
            if (++reads >= READS_BEFORE_YIELD) {
                reads = 0;
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
            continue;
        }
        // Wait through a read into the pump's own small buffer: Asio tries it
        // once at once and then lets the reactor perform it when the socket
        // becomes readable, without re-arming epoll as a readiness wait
        // does; an idle pump holds only this buffer.
        if (!held) held.reset(new char[HELD_CHUNK]);
        auto [rec, got] = co_await from.async_read_some(asio::buffer(held.get(), HELD_CHUNK), use_tuple);
        if (rec == asio::error::eof) break;
        if (rec) {
            failure = rec;
            break;
        }
        if (!to_target) t->upstream.note_read(got);
        if (!co_await relay_out(*t, to_target, to, held.get(), got, total, failure)) break;
        if (got < HELD_CHUNK) {
            reads = 0;
            continue;
        }
        // A full buffer: more is probably queued. Take it through the
        // thread's large buffer until the socket is empty.
        bool ended = false;
        for (; reads < READS_BEFORE_YIELD; ++reads) {
            char* buf = relay_buffer();
            ssize_t n = ::recv(from.native_handle(), buf, RELAY_CHUNK, MSG_DONTWAIT);
            auto step = classify(n, failure);
            if (step == Step::empty) break;
            if (step == Step::ended || step == Step::failed) {
                ended = true;
                break;
            }
            if (!to_target) t->upstream.note_read(static_cast<std::size_t>(n));
            if (!co_await relay_out(*t, to_target, to, buf, static_cast<std::size_t>(n), total, failure)) {
                ended = true;
                break;
            }
        }
        if (ended) break;
        if (reads >= READS_BEFORE_YIELD) {
            reads = 0;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
    }
    if (failure) co_await drain_before_reset(*t, to_target);
    pump_ended(*t, to_target, total, failure);
}

/// Any stream kind: a buffer of its own, reads and writes through the
/// counting wrapper.
asio::awaitable<void> generic_pump(std::shared_ptr<Tunnel> t, bool to_target) {
    std::size_t size = GENERIC_CHUNK;
    std::unique_ptr<char[]> buf(new char[size]);
    std::uint64_t total = 0;
    error_code failure;
    for (;;) {
        if (size < GENERIC_BULK_CHUNK && total >= SPLICE_AFTER) {
            size = GENERIC_BULK_CHUNK;
            buf.reset(new char[size]);
        }
        error_code ec;
        std::size_t n = 0;
        if (to_target) {
            std::tie(ec, n) = co_await t->client.async_read_some(asio::buffer(buf.get(), size), use_tuple);
        } else {
            std::tie(ec, n) = co_await t->upstream.read_some(asio::buffer(buf.get(), size));
        }
        if (ec == asio::error::eof || (!ec && n == 0)) break;
        if (ec) {
            failure = ec;
            break;
        }
        std::size_t written = 0;
        while (written < n && !ec) {
            std::size_t k = 0;
            if (to_target) {
                std::tie(ec, k) = co_await t->upstream.write_some(asio::buffer(buf.get() + written, n - written));
            } else {
                std::tie(ec, k) =
                    co_await t->client.async_write_some(asio::buffer(buf.get() + written, n - written), use_tuple);
            }
            written += k;
        }
        total += written;
        if (!ec && to_target) ec = co_await t->upstream.flush();
        if (ec) {
            failure = ec;
            break;
        }
    }
    if (failure) co_await drain_before_reset(*t, to_target);
    pump_ended(*t, to_target, total, failure);
}

/// The relay of one tunnel: its two pumps, awaited together. A task of its
/// own, so that the frames that opened the tunnel end now rather than when
/// the tunnel does (an idle tunnel holds only this, the pumps and their
/// buffers).
asio::awaitable<void> relay(std::shared_ptr<Tunnel> tunnel) {
    auto ex = co_await asio::this_coro::executor;
    const bool plain = tunnel->upstream.inner().tcp_socket() != nullptr;
    // Both pumps awaited; one that fails with an exception cancels the other.
    auto both = asio::experimental::make_parallel_group(
                    asio::co_spawn(ex, plain ? tcp_pump(tunnel, true) : generic_pump(tunnel, true), asio::deferred),
                    asio::co_spawn(ex, plain ? tcp_pump(tunnel, false) : generic_pump(tunnel, false), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
    auto [order, to_target, to_client] = co_await std::move(both);
    if (to_target) std::rethrow_exception(to_target);
    if (to_client) std::rethrow_exception(to_client);
}

}  // namespace

asio::awaitable<Result<void>> relay_tunnel(tcp::socket client, OpenedUpstream opened, std::string early,
                                           std::string domain) {
    std::string reply(wire::REPLY_ESTABLISHED);
    reply += opened.payload;
    if (auto ec = co_await write_all(client, reply)) co_return make_error(ec.message());
    logger()->trace("Sent 200 Connection Established response, starting tunnel");

    auto tunnel = std::make_shared<Tunnel>(std::move(client), std::move(opened.stream), std::move(domain));
    tunnel->upstream.note_read(opened.payload.size());
    if (!early.empty()) {
        std::size_t written = 0;
        error_code ec;
        while (written < early.size() && !ec) {
            std::size_t k = 0;
            std::tie(ec, k) = co_await tunnel->upstream.write_some(asio::buffer(early.data() + written, early.size() - written));
            written += k;
        }
        if (!ec) ec = co_await tunnel->upstream.flush();
        if (ec) co_return make_error(ec.message());
    }

    logger()->trace("Starting bidirectional tunnel");
    asio::co_spawn(co_await asio::this_coro::executor, relay(std::move(tunnel)), ReportPanics{});
    co_return Result<void>{};
}

// ---- the tunnel -------------------------------------------------------------

asio::awaitable<Result<void>> handle_connect_from_buffer(tcp::socket client, std::string buffer,
                                                         UpstreamHandle upstream, BypassHandle bypass,
                                                         BlocklistHandle blocklist) {
    // The head ends at its first blank line; whatever the client sent behind
    // it in the same reads is tunnel data and goes to the destination first.
    std::string early;
    if (auto end = wire::find_head_end(buffer)) {
        early = buffer.substr(*end);
        buffer.resize(*end);
    }
    auto parsed = wire::parse_connect_head(buffer);
    if (auto* bad = std::get_if<wire::ConnectHeadError>(&parsed)) {
        co_await write_all(client, wire::REPLY_BAD_REQUEST);
        co_return make_error(*bad == wire::ConnectHeadError::empty ? "Empty CONNECT request" : "Invalid CONNECT request");
    }
    auto target = std::get<wire::TunnelTarget>(std::move(parsed));
    const std::string& host = target.host;
    std::uint16_t port = target.port;

    if (blocklist->is_blocked(host)) {
        logger()->debug("[blocklist] Blocked CONNECT tunnel to {}", host);
        co_await write_all(client, wire::REPLY_BLOCKED);
        co_return Result<void>{};
    }
    auto tracker = traffic_stats::get_traffic_tracker();
    if (tracker) tracker->record_request(host, 0, 0);
    logger()->info("CONNECT {}:{} (upstream={})", host, port, upstream->redacted());
    bool bypassed = !upstream->is_direct() && bypass->should_bypass(host);

    auto opened = co_await open_upstream_for(client, early, host, port, upstream, bypassed, true);
    if (!opened) {
        // Failures the client can act on are answered; others close the
        // connection without a reply.
        if (auto reply = raw_tunnel_reply(opened.error()); !reply.empty())
            co_await write_all(client, wire::bad_gateway_reply(reply));
        co_return make_error(tunnel_text(opened.error()));
    }
    co_return co_await relay_tunnel(std::move(client), std::move(*opened), std::move(early), host);
}

}  // namespace vespra::proxy_server

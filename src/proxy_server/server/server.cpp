// The listener's side of the server: the accept loops and the
// classification of each connection.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/files.hpp"
#include "common/logging.hpp"
#include "common/panic.hpp"
#include "proxy_server/server/handlers.hpp"
#include "proxy_server/server/plain_http.hpp"
#include "proxy_server/upstream/upstream.hpp"
#include "proxy_server/wire.hpp"

namespace vespra::proxy_server {
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t FIRST_READ = 16;
constexpr std::size_t GATHER_CHUNK = 4096;
constexpr auto ACCEPT_ERROR_PAUSE = 100ms;

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get(log::SERVER);
    return l;
}

enum class Gathered { complete, too_large, incomplete };

/// Reads the rest of a CONNECT head into `buffer`: until its first blank
/// line (complete), HEAD_SIZE_LIMIT bytes without one (too large), or the
/// end of the stream, an error or the head's deadline (incomplete). However
/// many pieces the head comes in, no byte of it is taken for tunnel data.
/// A wait races the head's deadline.
asio::awaitable<Gathered> gather_connect_head(tcp::socket& client, std::string& buffer, asio::steady_timer& timer,
                                              Clock::time_point head_by) {
    // Only the bytes that came since the last look can end the head.
    std::size_t searched = 0;
    for (;;) {
        if (wire::find_head_end(std::string_view(buffer).substr(searched))) co_return Gathered::complete;
        if (buffer.size() >= HEAD_SIZE_LIMIT) co_return Gathered::too_large;
        searched = buffer.size() < 2 ? 0 : buffer.size() - 2;
        // The rest of a head has usually arrived with its first bytes: take
        // it straight from the socket, and wait only when there is nothing.
        // The scratch is the thread's: a waiting head holds only its bytes.
        thread_local std::array<char, GATHER_CHUNK> scratch;
        const std::size_t room = std::min(GATHER_CHUNK, HEAD_SIZE_LIMIT - buffer.size());
        ssize_t m = ::recv(client.native_handle(), scratch.data(), room, MSG_DONTWAIT);
        if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!co_await readable_before(client, timer, head_by)) co_return Gathered::incomplete;
            continue;
        }
        if (m > 0) buffer.append(scratch.data(), static_cast<std::size_t>(m));
        if (m <= 0) co_return Gathered::incomplete;
    }
}

/// Accepts for ever, one coroutine per connection on this loop's thread.
/// Each runtime context has one thread, so a connection's handlers never run
/// concurrently and need no strand; the HTTP client makes its own.
asio::awaitable<void> accept_loop(tcp::acceptor listener, UpstreamHandle upstream, BypassHandle bypass,
                                  BlocklistHandle blocklist, std::chrono::milliseconds head_limit) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex);
    // Idle connections towards origins and upstreams, for every browser
    // connection of this thread.
    auto pool = std::make_shared<HopPool>(ex);
    for (;;) {
        auto [aec, socket] = co_await listener.async_accept(ex, use_tuple);
        if (aec) {
            logger()->error("Error accepting connection: Os {{ code: {}, message: \"{}\" }}", aec.value(), aec.message());
            pause.expires_after(ACCEPT_ERROR_PAUSE);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        asio::co_spawn(ex, handle_proxy_connection(std::move(socket), upstream, bypass, blocklist, head_limit, pool),
                       ReportPanics{});
    }
}

}  // namespace

asio::awaitable<void> handle_proxy_connection(tcp::socket client, UpstreamHandle upstream,
                                              BypassHandle bypass, BlocklistHandle blocklist,
                                              std::chrono::milliseconds head_limit, std::shared_ptr<HopPool> pool) {
    const auto head_by = Clock::now() + head_limit;
    error_code ec;
    client.set_option(tcp::no_delay(true), ec);
    char first[FIRST_READ];
    ssize_t n = 0;
    // The head's deadline is raced only when the head has to be waited for:
    // most heads arrive whole with the connection's first bytes.
    asio::steady_timer timer(client.get_executor());
    // A client usually sends its first bytes together with the handshake's
    // last packet: read at once, and wait only when nothing is there yet.
    for (;;) {
        n = ::recv(client.native_handle(), first, FIRST_READ, MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        if (!co_await readable_before(client, timer, head_by)) co_return;
    }
    if (n <= 0) co_return;
    std::string prefix(first, static_cast<std::size_t>(n));

    if (wire::looks_like_connect(prefix)) {
        auto head = std::move(prefix);
        auto gathered = co_await gather_connect_head(client, head, timer, head_by);
        // Out of time, or ended half-way: closed without a reply, the
        // partial head unparsed.
        if (gathered == Gathered::incomplete) co_return;
        if (gathered == Gathered::too_large) {
            co_await refuse_oversized_head(client);
            co_return;
        }
        auto done = co_await handle_connect_from_buffer(std::move(client), std::move(head), std::move(upstream),
                                                        std::move(bypass), std::move(blocklist));
        if (!done) logger()->warn("CONNECT tunnel ended with error: {}", done.error().message);
        co_return;
    }
    co_await serve_http(std::move(client), std::move(prefix), std::move(upstream), std::move(bypass),
                        std::move(blocklist), head_by, head_limit, std::move(pool));
}

asio::awaitable<void> serve(tcp::acceptor listener, ServerSetup setup, std::vector<asio::any_io_executor> workers) {
    auto ex = co_await asio::this_coro::executor;

    // Every runtime thread accepts on the same listening socket through a
    // descriptor of its own; a connection then stays on the thread that
    // accepted it.
    auto& own_context = asio::query(ex, asio::execution::context);
    for (const auto& worker : workers) {
        if (&asio::query(worker, asio::execution::context) == &own_context) continue;
        int fd = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            logger()->warn("Accepting on one thread only: {}", files::errno_text(errno));
            break;
        }
        tcp::acceptor other(worker);
        error_code aec;
        other.assign(tcp::v4(), fd, aec);
        if (aec) {
            ::close(fd);
            logger()->warn("Accepting on one thread only: {}", aec.message());
            break;
        }
        asio::co_spawn(worker, accept_loop(std::move(other), setup.upstream, setup.bypass, setup.blocklist, setup.head_limit),
                       ReportPanics{});
    }
    co_await accept_loop(std::move(listener), std::move(setup.upstream), std::move(setup.bypass),
                         std::move(setup.blocklist), setup.head_limit);
}

}  // namespace vespra::proxy_server

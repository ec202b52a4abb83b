// The listener: bind with retries, publish the port, statistics tasks, the
// accept loop and the classification of each connection.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/debug_text.hpp"
#include "common/files.hpp"
#include "common/logging.hpp"
#include "common/panic.hpp"
#include "proxy_server/handlers.hpp"
#include "proxy_server/upstream.hpp"
#include "proxy_server/upstream_url.hpp"
#include "proxy_server/wire.hpp"
#include "traffic_stats/live_tracker.hpp"

namespace vespra::proxy_server {
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int BIND_RETRIES = 5;
constexpr int LISTEN_BACKLOG = 1024;
constexpr std::size_t FIRST_READ = 16;
constexpr std::size_t GATHER_CHUNK = 4096;
constexpr int GATHER_READS = 100;
constexpr auto SNAPSHOT_PERIOD = 2s;
constexpr auto ACTIVE_FLUSH_PERIOD = 5s;
constexpr auto IDLE_FLUSH_PERIOD = 30s;
constexpr auto IDLE_AFTER = 30s;
constexpr auto ACCEPT_ERROR_PAUSE = 100ms;

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get(log::SERVER);
    return l;
}

/// A periodic ticker: the first tick completes at once, missed ticks are
/// skipped rather than delivered in a burst.
class Ticker {
public:
    Ticker(asio::any_io_executor ex, Clock::duration period) : timer_(ex), period_(period), next_(Clock::now()) {}
    void reset(Clock::duration period) {
        period_ = period;
        next_ = Clock::now();
    }
    asio::awaitable<void> tick() {
        timer_.expires_at(next_);
        co_await timer_.async_wait(use_tuple);
        auto now = Clock::now();
        next_ += period_;
        if (next_ <= now) next_ = now + period_;
    }

private:
    asio::steady_timer timer_;
    Clock::duration period_;
    Clock::time_point next_;
};

asio::awaitable<void> snapshot_task(std::shared_ptr<traffic_stats::LiveTrafficTracker> tracker) {
    Ticker ticker(co_await asio::this_coro::executor, SNAPSHOT_PERIOD);
    for (;;) {
        co_await ticker.tick();
        if (auto done = tracker->write_session_snapshot(); !done)
            logger()->debug("Failed to write session snapshot: {}", done.error().message);
    }
}

asio::awaitable<Result<traffic_stats::FlushOutcome, traffic_stats::StatsError>> flush_on_disk_thread(
    std::shared_ptr<traffic_stats::LiveTrafficTracker> tracker) {
    auto outcome = tracker->flush_to_disk();
    // The application shows the file's totals plus the snapshot's pending
    // counts; the snapshot is retaken at once so that it stops showing the
    // counts this flush has just moved into the file.
    if (outcome && !outcome->nothing_to_write) {
        if (auto snap = tracker->rewrite_session_snapshot(); !snap)
            logger()->debug("Failed to write session snapshot: {}", snap.error().message);
    }
    co_return outcome;
}

/// The flush merges into a file that grows with a week of history; it runs
/// on a thread of its own so that no runtime thread stalls on the disk.
asio::awaitable<void> flush_task(std::shared_ptr<asio::thread_pool> disk) {
    Clock::duration period = ACTIVE_FLUSH_PERIOD;
    auto last_activity = Clock::now();
    auto last_flush = Clock::now();
    Ticker ticker(co_await asio::this_coro::executor, period);
    for (;;) {
        co_await ticker.tick();
        auto tracker = traffic_stats::get_traffic_tracker();
        if (!tracker) continue;
        try {
            auto sent = tracker->bytes_sent.load();
            auto received = tracker->bytes_received.load();
            auto requests = tracker->requests.load();
            auto now = Clock::now();
            bool active = (sent + received) != 0 || requests != 0 || now < last_activity || now - last_activity < IDLE_AFTER;
            Clock::duration wanted = active ? Clock::duration(ACTIVE_FLUSH_PERIOD) : Clock::duration(IDLE_FLUSH_PERIOD);
            if (wanted != period) {
                period = wanted;
                ticker.reset(period);
            }
            if (now >= last_flush &&
                std::chrono::duration_cast<std::chrono::seconds>(now - last_flush) >=
                    std::chrono::duration_cast<std::chrono::seconds>(period)) {
                // The flush coroutine is a named object: g++ 12 destroys the
                // captures of a lambda written inside a co_await expression
                // twice, which freed the tracker under running connections.
                auto flush = flush_on_disk_thread(tracker);
                auto outcome = co_await asio::co_spawn(disk->get_executor(), std::move(flush), asio::use_awaitable);
                if (!outcome) {
                    logger()->error("Failed to flush traffic stats: {}", outcome.error().message);
                } else {
                    last_flush = Clock::now();
                    if (!outcome->nothing_to_write && (outcome->sent != 0 || outcome->received != 0))
                        last_activity = last_flush;
                }
            }
        } catch (const std::exception& e) {
            logger()->error("Panic caught in proxy traffic flush task; continuing: \"{}\"", e.what());
        }
    }
}

/// Reads the rest of a CONNECT head: until its first blank line, end of
/// stream, an error, or 100 further reads. A wait arms the head's deadline
/// (already armed when the first bytes had to be waited for).
asio::awaitable<std::string> gather_connect_head(tcp::socket& client, std::string buffer, HeadDeadline& deadline,
                                                 Clock::time_point head_by) {
    buffer.reserve(GATHER_CHUNK);
    std::unique_ptr<char[]> scratch(new char[GATHER_CHUNK]);
    for (int reads = 0; reads < GATHER_READS;) {
        if (wire::find_head_end(buffer)) break;
        // The rest of a head has usually arrived with its first bytes: take
        // it straight from the socket, and wait only when there is nothing.
        ssize_t m = ::recv(client.native_handle(), scratch.get(), GATHER_CHUNK, MSG_DONTWAIT);
        if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!deadline.armed()) deadline.arm(head_by);
            auto [wec] = co_await client.async_wait(tcp::socket::wait_read, use_tuple);
            if (wec) break;
            continue;
        }
        if (m <= 0) break;
        ++reads;
        buffer.append(scratch.get(), static_cast<std::size_t>(m));
    }
    co_return buffer;
}

/// Accepts for ever, one coroutine per connection on this loop's thread.
/// Each runtime context has one thread, so a connection's handlers never run
/// concurrently and need no strand; the HTTP client makes its own.
asio::awaitable<void> accept_loop(tcp::acceptor listener, UpstreamHandle upstream, BypassHandle bypass,
                                  BlocklistHandle blocklist, std::chrono::milliseconds head_limit) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex);
    for (;;) {
        auto [aec, socket] = co_await listener.async_accept(ex, use_tuple);
        if (aec) {
            logger()->error("Error accepting connection: Os {{ code: {}, message: \"{}\" }}", aec.value(), aec.message());
            pause.expires_after(ACCEPT_ERROR_PAUSE);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        asio::co_spawn(ex, handle_proxy_connection(std::move(socket), upstream, bypass, blocklist, head_limit),
                       ReportPanics{});
    }
}

}  // namespace

std::string redact_upstream(std::string_view upstream) {
    auto scheme_end = upstream.find("://");
    if (scheme_end == std::string_view::npos) return std::string(upstream);
    auto authority_start = scheme_end + 3;
    auto authority_end = upstream.find_first_of("/?#", authority_start);
    auto authority = upstream.substr(authority_start, authority_end == std::string_view::npos
                                                          ? std::string_view::npos
                                                          : authority_end - authority_start);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(upstream);
    std::string out(upstream.substr(0, authority_start));
    out += upstream.substr(authority_start + at + 1);
    return out;
}

asio::awaitable<void> handle_proxy_connection(tcp::socket client, UpstreamHandle upstream,
                                              BypassHandle bypass, BlocklistHandle blocklist,
                                              std::chrono::milliseconds head_limit) {
    const auto head_by = Clock::now() + head_limit;
    error_code ec;
    client.set_option(tcp::no_delay(true), ec);
    char first[FIRST_READ];
    ssize_t n = 0;
    // The deadline's timer is armed only when the head has to be waited for:
    // most heads arrive whole with the connection's first bytes.
    HeadDeadline deadline(client);
    // A client usually sends its first bytes together with the handshake's
    // last packet: read at once, and wait only when nothing is there yet.
    for (;;) {
        n = ::recv(client.native_handle(), first, FIRST_READ, MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        if (!deadline.armed()) deadline.arm(head_by);
        if (auto [wec] = co_await client.async_wait(tcp::socket::wait_read, use_tuple); wec) co_return;
    }
    if (n <= 0) co_return;
    std::string prefix(first, static_cast<std::size_t>(n));

    if (wire::looks_like_connect(prefix)) {
        auto head = co_await gather_connect_head(client, std::move(prefix), deadline, head_by);
        // Out of time: closed without a reply, the partial head unparsed.
        if (deadline.expired()) co_return;
        deadline.disarm();
        auto done = co_await handle_connect_from_buffer(std::move(client), std::move(head), std::move(upstream),
                                                        std::move(bypass), std::move(blocklist));
        if (!done) logger()->warn("CONNECT tunnel ended with error: {}", done.error().message);
        co_return;
    }
    deadline.disarm();
    co_await serve_http(std::move(client), std::move(prefix), std::move(upstream), std::move(bypass),
                        std::move(blocklist), head_by, head_limit);
}

asio::awaitable<void> serve(tcp::acceptor listener, proxy_storage::ProxyConfig config,
                            std::optional<std::string> upstream_text, std::vector<asio::any_io_executor> workers,
                            std::chrono::milliseconds head_limit) {
    auto ex = co_await asio::this_coro::executor;
    error_code ec;
    auto local = listener.local_endpoint(ec);
    logger()->info("Proxy server listening on 127.0.0.1:{} (ready to accept connections)", local.port());
    logger()->info("Proxy server entering accept loop - process should stay alive");

    if (auto tracker = traffic_stats::get_traffic_tracker())
        asio::co_spawn(ex, snapshot_task(std::move(tracker)), ReportPanics{});
    asio::co_spawn(ex, flush_task(std::make_shared<asio::thread_pool>(1)), ReportPanics{});

    BypassHandle bypass = BypassMatcher::create(config.bypass_rules);
    BlocklistHandle blocklist;
    if (config.blocklist_file) {
        auto loaded = BlocklistMatcher::from_file(*config.blocklist_file);
        if (loaded) {
            blocklist = std::move(*loaded);
        } else {
            logger()->error("[blocklist] Failed to load from {}: {}", *config.blocklist_file, loaded.error().message);
        }
    }
    if (!blocklist) blocklist = BlocklistMatcher::create();
    UpstreamHandle upstream = make_upstream(std::move(upstream_text), config.ignore_proxy_certificate.value_or(false));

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
        asio::co_spawn(worker, accept_loop(std::move(other), upstream, bypass, blocklist, head_limit), ReportPanics{});
    }
    co_await accept_loop(std::move(listener), std::move(upstream), std::move(bypass), std::move(blocklist), head_limit);
}

asio::awaitable<Result<void>> run_proxy_server(proxy_storage::ProxyConfig initial,
                                               std::vector<asio::any_io_executor> workers,
                                               std::chrono::milliseconds head_limit) {
    logger()->info("Proxy worker starting, looking for config id: {}", initial.id);
    auto found = proxy_storage::get_proxy_config(initial.id);
    if (!found) {
        logger()->error("Config not found for id: {}", initial.id);
        co_return make_error("Config not found");
    }
    auto config = std::move(*found);
    logger()->info("Found config: id={}, port={}, upstream={}, profile_id={}", config.id,
                   debug_optional(config.local_port), redact_upstream(config.upstream_url),
                   debug_optional(config.profile_id));
    traffic_stats::init_traffic_tracker(config.id, config.profile_id);

    std::uint16_t wanted_port = config.local_port.value_or(0);
    auto address = fmt::format("127.0.0.1:{}", wanted_port);
    logger()->info("Attempting to bind proxy server to {}", address);

    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor listener(ex);
    asio::steady_timer pause(ex);
    int retries = 0;
    for (;;) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) co_return make_error(files::errno_text(errno));
        int on = 1;
        (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(wanted_port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

        const char* phase = nullptr;
        int err = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            phase = "bind";
            err = errno;
        } else if (::listen(fd, LISTEN_BACKLOG) != 0) {
            phase = "listen";
            err = errno;
        } else {
            error_code aec;
            listener.assign(tcp::v4(), fd, aec);
            if (!aec) break;
            phase = "listen";
            err = aec.value();
        }
        ::close(fd);
        bool is_bind = std::strcmp(phase, "bind") == 0;
        if (retries >= BIND_RETRIES) {
            co_return make_error(is_bind ? fmt::format("Failed to bind {} after 5 attempts: {}", address, files::errno_text(err))
                                         : fmt::format("Failed to listen on {} after 5 attempts: {}", address,
                                                       files::errno_text(err)));
        }
        ++retries;
        auto wait = std::chrono::milliseconds(200 * retries);
        logger()->warn("{}() on {} failed (attempt {}/5): {}, retrying in {}ms", phase, address, retries,
                       files::errno_text(err), wait.count());
        pause.expires_after(wait);
        co_await pause.async_wait(use_tuple);
    }

    error_code lec;
    auto local = listener.local_endpoint(lec);
    if (lec) co_return make_error(files::errno_text(lec.value()));
    logger()->info("Successfully bound to port {}", local.port());

    // Only the port and URL are the worker's to write: the launcher writes
    // the pid at about the same time, and a rewrite of the copy read above
    // would erase it (and the launcher's write would erase ours).
    const std::uint16_t bound_port = local.port();
    auto published = proxy_storage::modify_proxy_config(config.id, [bound_port](proxy_storage::ProxyConfig& c) {
        c.local_port = bound_port;
        c.local_url = fmt::format("http://127.0.0.1:{}", bound_port);
    });
    if (!published) {
        logger()->error("Failed to update proxy config");
        co_return make_error("Failed to update proxy config");
    }

    std::optional<std::string> upstream;
    if (config.upstream_url != "DIRECT") upstream = config.upstream_url;
    co_await serve(std::move(listener), std::move(config), std::move(upstream), std::move(workers), head_limit);
    co_return Result<void>{};
}

}  // namespace vespra::proxy_server

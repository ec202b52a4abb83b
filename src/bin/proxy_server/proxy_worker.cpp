#include "proxy_worker.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <csignal>
#include <future>
#include <memory>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/debug_text.hpp"
#include "common/files.hpp"
#include "common/logging.hpp"
#include "proxy_server/proxy_server.hpp"
#include "proxy_server/upstream/upstream.hpp"
#include "proxy_runner/proxy_runner.hpp"
#include "proxy_storage/proxy_storage.hpp"
#include "stats_tasks.hpp"
#include "traffic_stats/live_tracker.hpp"

namespace vespra::proxy_worker {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr int CONFIG_LOOKUPS = 10;
constexpr auto CONFIG_PAUSE = std::chrono::milliseconds(50);
/// How long a terminating worker waits for its last statistics flush.
constexpr auto TERMINATION_FLUSH_BOUND = traffic_stats::STOP_FLUSH_BOUND;
/// Pause between two tries of that flush while another process holds the lock.
constexpr auto LOCK_RETRY_PAUSE = std::chrono::milliseconds(10);
constexpr int BIND_RETRIES = 5;
constexpr int LISTEN_BACKLOG = 1024;

const std::shared_ptr<spdlog::logger>& server_logger() {
    static const auto l = log::get(log::SERVER);
    return l;
}

}  // namespace

std::chrono::milliseconds head_time_limit() {
    const char* text = std::getenv("VESPRA_HEAD_TIMEOUT_MS");
    if (!text || !*text) return proxy_server::HEAD_TIME_LIMIT;
    std::uint64_t ms = 0;
    auto [end, ec] = std::from_chars(text, text + std::strlen(text), ms);
    if (ec != std::errc() || *end != '\0' || ms == 0 || ms > 86'400'000) {
        log::get(log::MAIN)->warn("Ignoring VESPRA_HEAD_TIMEOUT_MS=\"{}\": not a number of milliseconds", text);
        return proxy_server::HEAD_TIME_LIMIT;
    }
    return std::chrono::milliseconds(ms);
}

namespace {

std::string debug_error(const Error& e) {
    std::string quoted;
    for (char c : e.message) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return fmt::format("Error(\"{}\")", quoted);
}

/// The listening socket on 127.0.0.1:`port` (0: the system chooses),
/// retried after 200, 400, ... 1000 ms while binding or listening fails:
/// the launcher chose the port by probing, and another process may hold it
/// for a moment.
asio::awaitable<Result<tcp::acceptor>> bind_listener(std::uint16_t port) {
    auto address = fmt::format("127.0.0.1:{}", port);
    server_logger()->info("Attempting to bind proxy server to {}", address);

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
        sa.sin_port = htons(port);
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
            boost::system::error_code aec;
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
        server_logger()->warn("{}() on {} failed (attempt {}/5): {}, retrying in {}ms", phase, address, retries,
                              files::errno_text(err), wait.count());
        pause.expires_after(wait);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return std::move(listener);
}

/// The request filters of the configuration. A blocklist that cannot be
/// loaded is logged and replaced by the empty one: the worker runs anyway.
proxy_server::ServerSetup make_setup(const proxy_storage::ProxyConfig& config, std::chrono::milliseconds head_limit,
                                     std::uint16_t bound_port) {
    proxy_server::ServerSetup setup;
    setup.head_limit = head_limit;
    setup.bypass = proxy_server::BypassMatcher::create(config.bypass_rules);
    if (config.blocklist_file) {
        auto loaded = proxy_server::BlocklistMatcher::from_file(*config.blocklist_file);
        if (loaded)
            setup.blocklist = std::move(*loaded);
        else
            server_logger()->error("[blocklist] Failed to load from {}: {}", *config.blocklist_file,
                                   loaded.error().message);
    }
    if (!setup.blocklist) setup.blocklist = proxy_server::BlocklistMatcher::create();
    std::optional<std::string> upstream;
    if (config.upstream_url != "DIRECT") upstream = config.upstream_url;
    setup.upstream =
        proxy_server::make_upstream(std::move(upstream), config.ignore_proxy_certificate.value_or(false), bound_port);
    // Said once here; every request through it is refused, never sent another way.
    if (setup.upstream->kind == proxy_server::UpstreamKind::unusable)
        server_logger()->error("Upstream proxy unusable: {}; every request through it is refused",
                               setup.upstream->parse_error);
    else if (setup.upstream->kind == proxy_server::UpstreamKind::invalid)
        server_logger()->error("Upstream proxy URL does not parse: {}; every request through it is refused",
                               setup.upstream->parse_error);
    return setup;
}

/// From the configuration to the running server: the tracker, the
/// listener, the port written back, the statistics tasks, the filters and
/// the upstream; then the accept loops, which never return. Returns only
/// with an error.
asio::awaitable<Result<void>> serve_config(proxy_storage::ProxyConfig initial,
                                           std::vector<asio::any_io_executor> workers,
                                           std::chrono::milliseconds head_limit) {
    // The record is read once more, without retries, and that fresh copy is
    // the one served: the launcher may have rewritten it while the lookups
    // above were waiting for it to appear. A record gone by now ends the
    // worker here.
    server_logger()->info("Proxy worker starting, looking for config id: {}", initial.id);
    auto found = proxy_storage::get_proxy_config(initial.id);
    if (!found) {
        server_logger()->error("Config not found for id: {}", initial.id);
        co_return make_error("Config not found");
    }
    auto config = std::move(*found);
    server_logger()->info("Found config: id={}, port={}, upstream={}, profile_id={}", config.id,
                          debug_optional(config.local_port), proxy_server::redact_upstream(config.upstream_url),
                          debug_optional(config.profile_id));
    traffic_stats::init_traffic_tracker(config.id, config.profile_id);

    auto listener = co_await bind_listener(config.local_port.value_or(0));
    if (!listener) co_return listener.error();
    boost::system::error_code lec;
    auto local = listener->local_endpoint(lec);
    if (lec) co_return make_error(files::errno_text(lec.value()));
    server_logger()->info("Successfully bound to port {}", local.port());

    // Only the port and URL are the worker's to write: the launcher writes
    // the pid at about the same time, and a rewrite of the copy read at
    // start-up would erase it (and the launcher's write would erase ours).
    // The record is never created here: a configuration deleted meanwhile
    // stops the worker.
    const std::uint16_t bound_port = local.port();
    auto published = proxy_storage::modify_proxy_config(config.id, [bound_port](proxy_storage::ProxyConfig& c) {
        c.local_port = bound_port;
        c.local_url = fmt::format("http://127.0.0.1:{}", bound_port);
    });
    if (!published) {
        server_logger()->error("Failed to update proxy config");
        co_return make_error("Failed to update proxy config");
    }

    server_logger()->info("Proxy server listening on 127.0.0.1:{} (ready to accept connections)", bound_port);
    server_logger()->info("Proxy server entering accept loop - process should stay alive");
    stats_tasks::start(co_await asio::this_coro::executor);
    auto setup = make_setup(config, head_limit, bound_port);
    co_await proxy_server::serve(std::move(*listener), std::move(setup), std::move(workers));
    co_return Result<void>{};
}

/// How often a stopping worker whose last flush failed tries it again.
constexpr auto FINAL_FLUSH_RETRY = std::chrono::seconds(1);

/// The worker is stopped with SIGTERM. Counts gathered since the last
/// periodic flush would die with it, so the signal first flushes them,
/// bounded in time, then ends the process as the default action would.
/// A flush that cannot be written (a read-only or full cache) keeps the
/// worker alive: it says why in the stop-status file that `proxy stop`
/// reads, and tries again every second and on every further SIGTERM,
/// ending the process once the counts are on disk.
class Termination : public std::enable_shared_from_this<Termination> {
public:
    Termination(asio::io_context& context, std::string id)
        : signals_(context, SIGTERM), retry_(context), status_path_(proxy_runner::worker_stop_status_path(id)) {}

    void wait_for_signal() {
        signals_.async_wait([self = shared_from_this()](const boost::system::error_code& ec, int) {
            if (ec) return;
            self->wait_for_signal();
            self->attempt();
        });
    }

private:
    void attempt() {
        auto tracker = traffic_stats::get_traffic_tracker();
        if (!tracker) end_process();
        auto outcome = flush_bounded(std::move(tracker));
        // Still writing when the bound passed: the process ends as it always has.
        if (!outcome) end_process();
        if (*outcome) {
            clear_status();
            end_process();
        }
        const auto& failure = outcome->error();
        if (failure.kind == traffic_stats::StatsError::Kind::lock_held) {
            // A sibling worker of the profile holds the file: ours goes in
            // later, and a stop need not fail for that.
            log::get(log::SERVER)->warn("Final statistics flush waits for another worker of the profile; retrying");
            clear_status();
        } else {
            log::get(log::SERVER)->error("Failed to flush traffic stats: {}; the worker keeps running and retries",
                                         failure.message);
            if (failure.message != reported_) {
                auto written = files::write_atomic(status_path_, failure.message + "\n", 0600, true);
                if (!written)
                    log::get(log::SERVER)->error("Failed to write the stop status {}: {}", status_path_.string(),
                                                 written.error().message);
                reported_ = failure.message;
            }
        }
        retry_.expires_after(FINAL_FLUSH_RETRY);
        retry_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->attempt();
        });
    }

    /// The flush on a thread of its own, waited for at most the bound;
    /// nothing when it is still running then. Lock contention with a
    /// sibling is waited out within the bound.
    static std::optional<Result<traffic_stats::FlushOutcome, traffic_stats::StatsError>> flush_bounded(
        std::shared_ptr<traffic_stats::LiveTrafficTracker> tracker) {
        using Outcome = Result<traffic_stats::FlushOutcome, traffic_stats::StatsError>;
        auto done = std::make_shared<std::promise<Outcome>>();
        auto finished = done->get_future();
        const auto give_up = std::chrono::steady_clock::now() + TERMINATION_FLUSH_BOUND - LOCK_RETRY_PAUSE;
        std::thread([tracker, done, give_up] {
            auto outcome = tracker->flush_to_disk();
            while (!outcome && outcome.error().kind == traffic_stats::StatsError::Kind::lock_held &&
                   std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(LOCK_RETRY_PAUSE);
                outcome = tracker->flush_to_disk();
            }
            if (outcome) {
                // The application adds the snapshot's pending counts to the
                // file's totals: the last snapshot may still show counts
                // flushed since, by this flush or the one before.
                if (auto snap = tracker->rewrite_session_snapshot(); !snap)
                    log::get(log::SERVER)->debug("Failed to write session snapshot: {}", snap.error().message);
            }
            done->set_value(std::move(outcome));
        }).detach();
        if (finished.wait_for(TERMINATION_FLUSH_BOUND) != std::future_status::ready) return std::nullopt;
        return finished.get();
    }

    void clear_status() {
        if (reported_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove(status_path_, ignored);
        reported_.clear();
    }

    [[noreturn]] static void end_process() {
        std::signal(SIGTERM, SIG_DFL);
        ::raise(SIGTERM);
        std::_Exit(128 + SIGTERM);
    }

    asio::signal_set signals_;
    asio::steady_timer retry_;
    std::filesystem::path status_path_;
    std::string reported_;  ///< the failure the status file holds
};

void flush_on_termination(Runtime& runtime, const std::string& id) {
    std::make_shared<Termination>(runtime.context(), id)->wait_for_signal();
}

/// A worker holds two descriptors per tunnel: the usual soft limit of 1024
/// would lock every client out at about 500 of them. The hard limit is the
/// system's word on what this process may hold.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    const auto before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0)
        log::get(log::MAIN)->info("Raised the descriptor limit from {} to {}", before, limit.rlim_cur);
    else
        log::get(log::MAIN)->warn("Could not raise the descriptor limit from {}: {}", before, files::errno_text(errno));
}

}  // namespace

void set_high_priority() {
    auto logger = log::get(log::MAIN);
    if (::setpriority(PRIO_PROCESS, 0, -10) == 0) {
        logger->info("Set process priority to -10 (high priority)");
    } else if (::setpriority(PRIO_PROCESS, 0, -5) == 0) {
        logger->info("Set process priority to -5 (above normal)");
    }
    int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_TRUNC | O_CLOEXEC);
    int err = 0;
    if (fd < 0) {
        err = errno;
    } else {
        if (::write(fd, "-500", 4) != 4) err = errno ? errno : EIO;
        ::close(fd);
    }
    if (err == 0)
        logger->info("Set OOM score adjustment to -500");
    else
        logger->debug("Could not set OOM score adjustment: {}", files::errno_text(err));
}

int run(Runtime& runtime, const std::string& id) {
    auto logger = log::get(log::MAIN);
    set_high_priority();
    logger->info("Proxy worker starting (pid {}, config id {})", ::getpid(), id);

    std::optional<proxy_storage::ProxyConfig> config;
    for (int attempt = 1; attempt <= CONFIG_LOOKUPS; ++attempt) {
        config = proxy_storage::get_proxy_config(id);
        if (config) break;
        if (attempt == CONFIG_LOOKUPS) {
            logger->error("Proxy configuration {} not found after {} attempts", id, CONFIG_LOOKUPS);
            return 1;
        }
        logger->debug("Config {} not found yet, retrying ({}/10)...", id, attempt);
        std::this_thread::sleep_for(CONFIG_PAUSE);
    }
    logger->info("Found config: id={}, port={}, upstream={}", config->id, debug_optional(config->local_port),
                 proxy_server::redact_upstream(config->upstream_url));
    logger->info("Starting proxy server for config id: {}", config->id);

    // Tunnels move bulk data with splice(2), which has no way to ask for
    // EPIPE without the signal: a client that resets a download must end
    // its tunnel, not the worker.
    std::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
    flush_on_termination(runtime, id);
    auto outcome = runtime.block_on(serve_config(std::move(*config), runtime.executors(), head_time_limit()));
    if (!outcome) {
        logger->error("Proxy server failed: {} ({})", outcome.error().message, debug_error(outcome.error()));
        return 1;
    }
    logger->error("Proxy server returned unexpectedly (this should never happen)");
    return 1;
}

}  // namespace vespra::proxy_worker

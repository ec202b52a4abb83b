#include "proxy_worker.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/signal_set.hpp>

#include "common/debug_text.hpp"
#include "common/files.hpp"
#include "common/logging.hpp"
#include "proxy_server/proxy_server.hpp"
#include "proxy_storage/proxy_storage.hpp"
#include "traffic_stats/live_tracker.hpp"

namespace vespra::proxy_worker {
namespace {

constexpr int CONFIG_LOOKUPS = 10;
constexpr auto CONFIG_PAUSE = std::chrono::milliseconds(50);
/// How long a terminating worker waits for its last statistics flush.
constexpr auto TERMINATION_FLUSH_BOUND = traffic_stats::STOP_FLUSH_BOUND;
/// Pause between two tries of that flush while another process holds the lock.
constexpr auto LOCK_RETRY_PAUSE = std::chrono::milliseconds(10);


/// The time limit on a client's request head: HEAD_TIME_LIMIT, or the
/// milliseconds given in VESPRA_HEAD_TIMEOUT_MS (tests lower it; a value
/// that is not a positive number is ignored with a warning).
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

std::string debug_error(const Error& e) {
    std::string quoted;
    for (char c : e.message) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return fmt::format("Error(\"{}\")", quoted);
}

/// The worker is stopped with SIGTERM. Counts gathered since the last
/// periodic flush would die with it, so the signal first flushes them,
/// bounded in time, then ends the process as the default action would.
void flush_on_termination(Runtime& runtime) {
    auto signals = std::make_shared<boost::asio::signal_set>(runtime.context(), SIGTERM);
    signals->async_wait([signals](const boost::system::error_code& ec, int) {
        if (ec) return;
        if (auto tracker = traffic_stats::get_traffic_tracker()) {
            auto done = std::make_shared<std::promise<void>>();
            auto finished = done->get_future();
            const auto give_up = std::chrono::steady_clock::now() + TERMINATION_FLUSH_BOUND - LOCK_RETRY_PAUSE;
            std::thread([tracker, done, give_up] {
                auto outcome = tracker->flush_to_disk();
                // Another worker of the profile flushing (they are often
                // stopped together) holds the lock only briefly: wait for
                // it rather than drop the counts.
                while (!outcome && outcome.error().kind == traffic_stats::StatsError::Kind::lock_held &&
                       std::chrono::steady_clock::now() < give_up) {
                    std::this_thread::sleep_for(LOCK_RETRY_PAUSE);
                    outcome = tracker->flush_to_disk();
                }
                if (!outcome) {
                    log::get(log::SERVER)->error("Failed to flush traffic stats: {}", outcome.error().message);
                } else {
                    // The application adds the snapshot's pending counts to
                    // the file's totals: the last snapshot may still show
                    // counts flushed since, by this flush or the one before.
                    if (auto snap = tracker->rewrite_session_snapshot(); !snap)
                        log::get(log::SERVER)->debug("Failed to write session snapshot: {}", snap.error().message);
                }
                done->set_value();
            }).detach();
            finished.wait_for(TERMINATION_FLUSH_BOUND);
        }
        std::signal(SIGTERM, SIG_DFL);
        ::raise(SIGTERM);
    });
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
    flush_on_termination(runtime);
    auto outcome =
        runtime.block_on(proxy_server::run_proxy_server(std::move(*config), runtime.executors(), head_time_limit()));
    if (!outcome) {
        logger->error("Proxy server failed: {} ({})", outcome.error().message, debug_error(outcome.error()));
        return 1;
    }
    logger->error("Proxy server returned unexpectedly (this should never happen)");
    return 1;
}

}  // namespace vespra::proxy_worker

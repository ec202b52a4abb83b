#include "stats_tasks.hpp"

#include <chrono>
#include <exception>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging.hpp"
#include "common/panic.hpp"
#include "traffic_stats/live_tracker.hpp"

namespace vespra::stats_tasks {
namespace {

namespace asio = boost::asio;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto SNAPSHOT_PERIOD = 2s;
constexpr auto ACTIVE_FLUSH_PERIOD = 5s;
constexpr auto IDLE_FLUSH_PERIOD = 30s;
constexpr auto IDLE_AFTER = 30s;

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

using FlushResult = Result<traffic_stats::FlushOutcome, traffic_stats::StatsError>;

asio::awaitable<FlushResult> flush_on_disk_thread(std::shared_ptr<traffic_stats::LiveTrafficTracker> tracker) {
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

}  // namespace

void start(const asio::any_io_executor& ex) {
    if (auto tracker = traffic_stats::get_traffic_tracker())
        asio::co_spawn(ex, snapshot_task(std::move(tracker)), ReportPanics{});
    asio::co_spawn(ex, flush_task(std::make_shared<asio::thread_pool>(1)), ReportPanics{});
}

}  // namespace vespra::stats_tasks

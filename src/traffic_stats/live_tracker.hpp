#pragma once
// The live traffic tracker: in-memory counts of one proxy worker, moved
// into the profile's statistics file by `flush_to_disk` and published as a
// session snapshot in between.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "traffic_stats/store.hpp"

namespace vespra::traffic_stats {

/// How long a stopping worker may spend on its last flush, waiting for a
/// sibling's lock included. One flush of a week-old 50 MB file that another
/// worker has just rewritten (read, parse, merge, write, sync) took 0.55 to
/// 0.8 s here (bench_traffic_flush, "file re-read"); a stop may have to
/// wait for one such flush of a sibling and then make its own: the bound is
/// about four such flushes.
inline constexpr std::chrono::milliseconds STOP_FLUSH_BOUND{3000};

/// What a flush did.
struct FlushOutcome {
    /// True when there was nothing to write (no file touched).
    bool nothing_to_write = false;
    /// Bytes moved to disk by this flush.
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
};

class LiveTrafficTracker {
public:
    /// Counters 0, map and list empty.
    LiveTrafficTracker(std::string proxy_id, std::optional<std::string> profile_id);
    ~LiveTrafficTracker();
    LiveTrafficTracker(const LiveTrafficTracker&) = delete;
    LiveTrafficTracker& operator=(const LiveTrafficTracker&) = delete;

    const std::string& proxy_id() const noexcept { return proxy_id_; }
    const std::optional<std::string>& profile_id() const noexcept { return profile_id_; }
    /// profile_id when present, else proxy_id: names every file.
    const std::string& key() const noexcept { return profile_id_ ? *profile_id_ : proxy_id_; }

    /// One request for `domain` with its byte counts (adds to the three
    /// counters and the domain's entry).
    void record_request(std::string_view domain, std::uint64_t sent, std::uint64_t received);
    /// Byte totals of a finished tunnel for `domain` (domain entry only).
    void update_domain_bytes(std::string_view domain, std::uint64_t sent, std::uint64_t received);

    /// Hot path: one atomic addition each.
    void add_sent(std::uint64_t n) noexcept { bytes_sent.fetch_add(n, std::memory_order_relaxed); }
    void add_received(std::uint64_t n) noexcept { bytes_received.fetch_add(n, std::memory_order_relaxed); }

    /// Merges the pending counts into the statistics file under the
    /// "{key}.lock" advisory lock (`StatsFile::merge`); a failed flush keeps
    /// them for the next one.
    Result<FlushOutcome, StatsError> flush_to_disk();
    /// Rewrites "{key}.session.json" (at most once a second).
    Result<void> write_session_snapshot();
    /// The same with the current second given (tests pin the clock).
    Result<void> write_session_snapshot_at(std::uint64_t now);
    /// Rewrites the snapshot at once, whatever the once-a-second rule says:
    /// after a flush, so that the snapshot stops showing counts the
    /// statistics file already holds.
    Result<void> rewrite_session_snapshot();

    /// Per-domain counts not yet flushed (a copy).
    std::unordered_map<std::string, DomainCounts> pending_domains() const;

    std::atomic<std::uint64_t> bytes_sent{0};
    std::atomic<std::uint64_t> bytes_received{0};
    std::atomic<std::uint64_t> requests{0};

private:
    /// Builds and writes the snapshot; the caller holds the snapshot lock.
    Result<void> write_snapshot_file(std::uint64_t now);

    struct Impl;
    std::string proxy_id_;
    std::optional<std::string> profile_id_;
    std::unique_ptr<Impl> impl_;
};

/// Creates the process's tracker and stores it in TRAFFIC_TRACKER,
/// replacing any earlier one.
void init_traffic_tracker(std::string proxy_id, std::optional<std::string> profile_id);
/// The current tracker, or null before `init_traffic_tracker`.
std::shared_ptr<LiveTrafficTracker> get_traffic_tracker();

}  // namespace vespra::traffic_stats

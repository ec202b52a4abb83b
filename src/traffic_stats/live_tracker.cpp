/*
 * Keeps one worker's traffic counts in memory and moves them to disk. Request handlers add to
 * three atomic totals and, under a shared_mutex, to a per-domain map. flush_to_disk takes every
 * pending count at once and passes StatsFile::merge both that taking step and a give_back step
 * that re-adds a batch. The session snapshot writes the current totals to a small JSON file. A
 * single process-wide tracker lives in a shared_ptr slot guarded by its own lock.
 */
#include "traffic_stats/live_tracker.hpp"

#include <mutex>
#include <unistd.h>

#include "common/files.hpp"
#include "common/json_strict.hpp"

namespace vespra::traffic_stats {

struct LiveTrafficTracker::Impl {
    mutable std::shared_mutex domains_mutex;
    std::unordered_map<std::string, DomainCounts> domain_counters;
    mutable std::shared_mutex ips_mutex;
    std::vector<std::string> pending_ips;
    // Second of the last written snapshot. write_session_snapshot_at skips any time not later than
    // it, which limits snapshots to one per second.
    std::atomic<std::uint64_t> last_snapshot{0};
    // Snapshot writers share one temporary file per process.
    std::mutex snapshot_mutex;
    StatsFile file;

    Impl(const std::string& proxy_id, const std::optional<std::string>& profile_id) : file(proxy_id, profile_id) {}
};

LiveTrafficTracker::LiveTrafficTracker(std::string proxy_id, std::optional<std::string> profile_id)
    : proxy_id_(std::move(proxy_id)), profile_id_(std::move(profile_id)), impl_(std::make_unique<Impl>(proxy_id_, profile_id_)) {}

LiveTrafficTracker::~LiveTrafficTracker() = default;

void LiveTrafficTracker::record_request(std::string_view domain, std::uint64_t sent, std::uint64_t received) {
    // The totals are relaxed atomics updated outside the lock; only the domain entry, created with
    // zero counts on first use, needs domains_mutex.
    requests.fetch_add(1, std::memory_order_relaxed);
    bytes_sent.fetch_add(sent, std::memory_order_relaxed);
    bytes_received.fetch_add(received, std::memory_order_relaxed);
    std::unique_lock lock(impl_->domains_mutex);
    auto& c = impl_->domain_counters[std::string(domain)];
    c.requests += 1;
    c.bytes_sent += sent;
    c.bytes_received += received;
}

void LiveTrafficTracker::update_domain_bytes(std::string_view domain, std::uint64_t sent, std::uint64_t received) {
    std::unique_lock lock(impl_->domains_mutex);
    auto& c = impl_->domain_counters[std::string(domain)];
    c.bytes_sent += sent;
    c.bytes_received += received;
}

std::unordered_map<std::string, DomainCounts> LiveTrafficTracker::pending_domains() const {
    std::shared_lock lock(impl_->domains_mutex);
    return impl_->domain_counters;
}

Result<FlushOutcome, StatsError> LiveTrafficTracker::flush_to_disk() {
    {
        // A cheap check under shared locks: with no bytes, no domain entries and no IPs pending,
        // no file is touched. requests is not checked, because record_request also adds a domain
        // entry whenever it counts a request.
        bool domains_empty, ips_empty;
        {
            std::shared_lock lock(impl_->domains_mutex);
            domains_empty = impl_->domain_counters.empty();
        }
        {
            std::shared_lock lock(impl_->ips_mutex);
            ips_empty = impl_->pending_ips.empty();
        }
        if (bytes_sent.load() == 0 && bytes_received.load() == 0 && domains_empty && ips_empty)
            return FlushOutcome{.nothing_to_write = true};
    }

    std::uint64_t sent = 0, received = 0;
    // Zeroes the atomics by exchange and swaps the map and the list out under their locks, so
    // anything recorded meanwhile lands in fresh containers. sent and received keep the taken byte
    // totals for the outcome.
    auto take = [&] {
        PendingCounts taken;
        taken.sent = sent = bytes_sent.exchange(0);
        taken.received = received = bytes_received.exchange(0);
        taken.requests = requests.exchange(0);
        {
            std::unique_lock lock(impl_->domains_mutex);
            taken.domains.swap(impl_->domain_counters);
        }
        {
            std::unique_lock lock(impl_->ips_mutex);
            taken.ips.swap(impl_->pending_ips);
        }
        return taken;
    };
    // Adds a batch back on top of whatever arrived after the take, so no count is lost: 500 sent
    // bytes given back while 20 new ones came in leaves 520. Returned IPs go in front of newer
    // ones.
    auto give_back = [&](PendingCounts taken) {
        bytes_sent.fetch_add(taken.sent);
        bytes_received.fetch_add(taken.received);
        requests.fetch_add(taken.requests);
        {
            std::unique_lock lock(impl_->domains_mutex);
            for (const auto& [domain, c] : taken.domains) {
                auto& slot = impl_->domain_counters[domain];
                slot.requests += c.requests;
                slot.bytes_sent += c.bytes_sent;
                slot.bytes_received += c.bytes_received;
            }
        }
        {
            std::unique_lock lock(impl_->ips_mutex);
            impl_->pending_ips.insert(impl_->pending_ips.begin(), taken.ips.begin(), taken.ips.end());
        }
    };
    if (auto merged = impl_->file.merge(take, give_back); !merged) return merged.error();
    return FlushOutcome{.nothing_to_write = false, .sent = sent, .received = received};
}

Result<void> LiveTrafficTracker::write_session_snapshot() { return write_session_snapshot_at(now_seconds()); }

Result<void> LiveTrafficTracker::rewrite_session_snapshot() {
    std::lock_guard guard(impl_->snapshot_mutex);
    return write_snapshot_file(now_seconds());
}

Result<void> LiveTrafficTracker::write_session_snapshot_at(std::uint64_t now) {
    std::lock_guard guard(impl_->snapshot_mutex);
    // A second call within the same second returns success without writing.
    if (impl_->last_snapshot.load() >= now) return {};
    return write_snapshot_file(now);
}

Result<void> LiveTrafficTracker::write_snapshot_file(std::uint64_t now) {
    if (!is_safe_key(key())) return unsafe_key_error(key());

    nlohmann::ordered_json snap;
    snap["proxy_id"] = proxy_id_;
    snap["profile_id"] = profile_id_ ? nlohmann::ordered_json(*profile_id_) : nlohmann::ordered_json(nullptr);
    snap["timestamp"] = now;
    // Each counter is loaded separately, so the three values may come from slightly different
    // moments.
    snap["bytes_sent"] = bytes_sent.load();
    snap["bytes_received"] = bytes_received.load();
    snap["requests"] = requests.load();
    const std::string text = json::dump_compact(snap);

    const auto dir = traffic_stats_dir();
    if (auto r = files::create_dirs(dir); !r) return r;
    const std::string& k = key();
    // Every worker of a profile writes this snapshot every two seconds; a
    // temporary name per process keeps two writers from mixing their bytes
    // in one temporary file. Not synced: it is rewritten every two seconds
    // and only ever shows counts that are not on disk yet.
    files::AtomicOptions options{.mode = 0666,
                                 .sync = files::Sync::none,
                                 .temp = dir / (k + ".session." + std::to_string(::getpid()) + ".tmp")};
    if (auto r = files::write_atomic_streamed(dir / (k + ".session.json"), options,
                                              [&text](files::AtomicSink& sink) { return sink.write(text); });
        !r)
        return r;
    // The stamp only ever rises, so a write carrying an earlier now never moves it back.
    if (impl_->last_snapshot.load() < now) impl_->last_snapshot.store(now);
    return {};
}

// ---------------------------------------------------------------------------
// The process-wide slot.

namespace {
std::shared_mutex TRAFFIC_TRACKER_LOCK;
std::shared_ptr<LiveTrafficTracker> TRAFFIC_TRACKER;
}  // namespace

void init_traffic_tracker(std::string proxy_id, std::optional<std::string> profile_id) {
    auto tracker = std::make_shared<LiveTrafficTracker>(std::move(proxy_id), std::move(profile_id));
    std::unique_lock lock(TRAFFIC_TRACKER_LOCK);
    TRAFFIC_TRACKER.swap(tracker);
    // The previous tracker (if any) is released after the lock, by its last holder.
}

// Returns a copy of the pointer, so the caller's tracker stays alive even if init_traffic_tracker
// replaces the slot meanwhile.
std::shared_ptr<LiveTrafficTracker> get_traffic_tracker() {
    std::shared_lock lock(TRAFFIC_TRACKER_LOCK);
    return TRAFFIC_TRACKER;
}

}  // namespace vespra::traffic_stats

/*
 * Builds and updates one statistics record: a fresh record, the folding of a request, of bandwidth
 * and of an address into it, and pruning by age. The recording calls take `now` from their caller,
 * so calls made with one value stamp their points alike, and record_bandwidth merges calls of the
 * same second into one point. prune_old_data trims both history lists with one cutoff before it
 * looks at the domain map, because a small old domain is removed only when no kept history point
 * still names it.
 */
#include "traffic_stats/record.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "common/utf8.hpp"

namespace vespra::traffic_stats {

// A system clock set before the epoch gives a negative count, which is clamped to 0 instead of
// wrapping to a huge unsigned value.
std::uint64_t now_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}


TrafficStats TrafficStats::create(std::string proxy_id, std::optional<std::string> profile_id, std::uint64_t now) {
    TrafficStats s;
    s.proxy_id = std::move(proxy_id);
    s.profile_id = std::move(profile_id);
    s.session_start = now;
    s.last_update = now;
    return s;
}

void TrafficStats::record_request(std::string_view domain_in, std::uint64_t sent, std::uint64_t received,
                                  std::uint64_t now) {
    // The text is converted first, so the map key, the entry's domain and the history point all
    // hold the same text.
    std::string domain = utf8::lossy(domain_in);
    total_requests += 1;
    auto it = domains.find(domain);
    if (it == domains.end()) {
        DomainAccess entry;
        entry.domain = domain;
        entry.first_access = now;
        entry.last_access = now;
        it = domains.emplace(domain, std::move(entry)).first;
    }
    DomainAccess& entry = it->second;
    entry.request_count += 1;
    entry.bytes_sent += sent;
    entry.bytes_received += received;
    entry.last_access = now;
    // Every call appends a point, so the history grows by one per request until pruning drops it.
    domain_access_history.push_back(DomainAccessPoint{now, std::move(domain), sent, received});
}

void TrafficStats::record_bandwidth(std::uint64_t sent, std::uint64_t received, std::uint64_t now) {
    last_update = now;
    total_bytes_sent += sent;
    total_bytes_received += received;
    // Only the last point is compared: two calls at t=100 sending 5 and 7 give one point of 12,
    // while a call whose now is earlier than the last point starts a new one.
    if (!bandwidth_history.empty() && bandwidth_history.back().timestamp == now) {
        bandwidth_history.back().bytes_sent += sent;
        bandwidth_history.back().bytes_received += received;
    } else {
        bandwidth_history.push_back(BandwidthDataPoint{now, sent, received});
    }
}

void TrafficStats::record_ip(std::string_view address_in) {
    std::string address = utf8::lossy(address_in);
    if (std::find(unique_ips.begin(), unique_ips.end(), address) == unique_ips.end())
        unique_ips.push_back(std::move(address));
}

void TrafficStats::prune_old_data(std::uint64_t now) {
    // Saturates at 0 while now is under seven days; for example now = 1,000,000 gives cutoff
    // 395,200.
    const std::uint64_t cutoff = now > RETENTION_SECONDS ? now - RETENTION_SECONDS : 0;
    std::erase_if(bandwidth_history, [cutoff](const BandwidthDataPoint& p) { return p.timestamp < cutoff; });
    std::erase_if(domain_access_history, [cutoff](const DomainAccessPoint& p) { return p.timestamp < cutoff; });

    // Only domains that are old and small can go; look those up in the kept
    // history rather than building a set of the whole history.
    std::vector<const std::string*> candidates;
    // The pointers are to the map's own keys and stay valid because nothing is erased until every
    // candidate has been checked; 600,000 sent and 500,000 received fails 500,000 <= 400,000, so
    // that domain stays.
    for (const auto& [name, entry] : domains) {
        // The sum is compared without forming it: it may pass 2^64.
        if (entry.last_access < cutoff && entry.bytes_sent <= KEEP_DOMAIN_BYTES &&
            entry.bytes_received <= KEEP_DOMAIN_BYTES - entry.bytes_sent)
            candidates.push_back(&name);
    }
    if (candidates.empty()) return;
    std::unordered_set<std::string_view> in_history;
    for (const auto& p : domain_access_history) in_history.insert(p.domain);
    // Names are copied because erasing an entry destroys the key a candidate pointer refers to.
    std::vector<std::string> doomed;
    for (const std::string* name : candidates)
        if (!in_history.contains(*name)) doomed.push_back(*name);
    for (const auto& name : doomed) domains.erase(name);
}


}  // namespace vespra::traffic_stats

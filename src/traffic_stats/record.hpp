#pragma once
// The statistics record of one profile (or of one proxy without a profile)
// and the operations that fold counts into it and prune it. Its JSON form
// is in json_form.hpp, its file in store.hpp.
//
// Every operation that looks at the clock takes `now` as a defaulted last
// argument so that tests can pin the second.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vespra::traffic_stats {

/// Seven days, the age beyond which history points are dropped.
inline constexpr std::uint64_t RETENTION_SECONDS = 604800;
/// A domain with more bytes than this keeps its entry for ever.
inline constexpr std::uint64_t KEEP_DOMAIN_BYTES = 1000000;

/// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t now_seconds();

struct BandwidthDataPoint {
    std::uint64_t timestamp = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    bool operator==(const BandwidthDataPoint&) const = default;
};

struct DomainAccess {
    std::string domain;
    std::uint64_t request_count = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t first_access = 0;
    std::uint64_t last_access = 0;
    bool operator==(const DomainAccess&) const = default;
};

struct DomainAccessPoint {
    std::uint64_t timestamp = 0;
    std::string domain;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    bool operator==(const DomainAccessPoint&) const = default;
};

/// The statistics of one key. Fields in file order.
struct TrafficStats {
    std::string proxy_id;
    std::optional<std::string> profile_id;
    std::uint64_t session_start = 0;
    std::uint64_t last_update = 0;
    std::uint64_t last_flush_timestamp = 0;
    std::uint64_t total_bytes_sent = 0;
    std::uint64_t total_bytes_received = 0;
    std::uint64_t total_requests = 0;
    std::vector<BandwidthDataPoint> bandwidth_history;
    std::unordered_map<std::string, DomainAccess> domains;
    std::vector<DomainAccessPoint> domain_access_history;
    std::vector<std::string> unique_ips;

    /// A fresh record: both start times are `now`, everything else empty.
    static TrafficStats create(std::string proxy_id, std::optional<std::string> profile_id,
                               std::uint64_t now = now_seconds());

    /// profile_id when present, else proxy_id: names the file.
    const std::string& key() const noexcept { return profile_id ? *profile_id : proxy_id; }

    /// Folds one request for `domain` into the totals, the domain's entry and
    /// the domain history. Invalid UTF-8 in `domain` is replaced so that the
    /// file always stays loadable.
    void record_request(std::string_view domain, std::uint64_t sent, std::uint64_t received,
                        std::uint64_t now = now_seconds());
    /// Adds to the byte totals; bytes folded within one second share a point.
    void record_bandwidth(std::uint64_t sent, std::uint64_t received, std::uint64_t now = now_seconds());
    /// Appends `address` unless it is already listed.
    void record_ip(std::string_view address);
    /// Drops history older than seven days and domains that are old, small
    /// and absent from the kept history.
    void prune_old_data(std::uint64_t now = now_seconds());

    bool operator==(const TrafficStats&) const = default;
};

}  // namespace vespra::traffic_stats

#pragma once
// The JSON form of a statistics record: one compact object, keys in field
// order, read back strictly.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "traffic_stats/record.hpp"

namespace vespra::traffic_stats {

/// The compact JSON text of a record, keys in field order.
std::string encode_traffic_stats(const TrafficStats& stats);

/// The same text handed to `sink` in pieces of about `chunk` bytes as it is
/// produced, so that a large record never sits in memory twice. False as
/// soon as `sink` returns false.
bool encode_traffic_stats_streamed(const TrafficStats& stats, std::size_t chunk,
                                   const std::function<bool(std::string_view)>& sink);

/// Strict reading of one record: unknown keys ignored; a missing required
/// field, a repeated field, a wrong type or trailing text is an error.
Result<TrafficStats> parse_traffic_stats(std::string_view text);

}  // namespace vespra::traffic_stats

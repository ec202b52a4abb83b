// Arbitrary bytes as a statistics file. Never a crash; a record that reads
// must survive writing and reading again unchanged, and its text must be
// the writer's own (so a file the worker rewrote reads back identically).
#include <cstdint>
#include <string_view>

#include "traffic_stats/traffic_stats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vespra::traffic_stats;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_traffic_stats(text);
    if (!parsed) {
        if (parsed.error().message.empty()) __builtin_trap();
        return 0;
    }
    const std::string written = encode_traffic_stats(*parsed);
    auto again = parse_traffic_stats(written);
    if (!again || !(*again == *parsed)) __builtin_trap();
    if (encode_traffic_stats(*again) != written) __builtin_trap();
    // A flush then works on whatever was read.
    TrafficStats merged = std::move(*again);
    merged.prune_old_data(1'800'000'000);
    merged.record_bandwidth(1, 2, 1'800'000'000);
    merged.record_request("a.example", 3, 4, 1'800'000'000);
    if (!parse_traffic_stats(encode_traffic_stats(merged))) __builtin_trap();
    return 0;
}

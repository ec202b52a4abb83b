// Arbitrary bytes into the event-stream decoder. Never a crash; the same
// events whatever the chunking (the first byte picks a split point); no
// event carries a line break other than LF in its data, none has an empty
// type; a message line made from an event is one line.
#include <cstdint>
#include <string_view>
#include <vector>

#include "mcp_bridge/event_stream.hpp"
#include "mcp_bridge/json_rpc.hpp"

namespace mb = vespra::mcp_bridge;

namespace {

std::vector<mb::Event> decode(std::string_view stream, std::size_t split) {
    mb::EventStreamDecoder decoder;
    std::vector<mb::Event> events = decoder.feed(stream.substr(0, split));
    for (std::size_t i = split; i < stream.size(); i += 7)
        for (auto& e : decoder.feed(stream.substr(i, 7))) events.push_back(std::move(e));
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t split = data[0];
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    mb::EventStreamDecoder whole;
    const auto events = whole.feed(stream);
    if (decode(stream, split < stream.size() ? split : stream.size()) != events) __builtin_trap();
    for (const auto& event : events) {
        if (event.type.empty() || event.type.find_first_of("\r\n") != std::string::npos) __builtin_trap();
        if (event.data.find('\r') != std::string::npos) __builtin_trap();
        if (auto line = mb::message_line(event.type, event.data)) {
            if (line->find('\n') != std::string::npos) __builtin_trap();
        }
    }
    return 0;
}

// The MCP bridge's event-stream decoder on one large event (a tool result
// of several MiB on one data line), fed in the 16 KiB pieces libcurl hands
// over, against gathering the same pieces into one string and looking for
// line ends in each: the floor any decoder has to pay (its event's data is
// a copy of the bytes).

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "mcp_bridge/event_stream.hpp"

namespace {

constexpr std::size_t PIECE = 16384;

double millis_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
    for (std::size_t mib : {1, 4, 16}) {
        const std::string stream = "data: {\"result\":\"" + std::string(mib << 20, 'a') + "\"}\n\n";
        double best_decoder = 1e18, best_scan = 1e18;
        std::size_t events = 0, ends = 0;
        for (int round = 0; round < 3; ++round) {
            auto t = std::chrono::steady_clock::now();
            vespra::mcp_bridge::EventStreamDecoder decoder;
            for (std::size_t i = 0; i < stream.size(); i += PIECE)
                events += decoder.feed(std::string_view(stream).substr(i, PIECE)).size();
            best_decoder = std::min(best_decoder, millis_since(t));

            t = std::chrono::steady_clock::now();
            std::string gathered;
            for (std::size_t i = 0; i < stream.size(); i += PIECE) {
                const std::size_t n = std::min(PIECE, stream.size() - i);
                const std::size_t at = gathered.size();
                gathered.append(stream, i, n);
                for (const char* p = gathered.data() + at;
                     (p = static_cast<const char*>(std::memchr(p, '\n', gathered.data() + gathered.size() - p))); ++p)
                    ++ends;
            }
            best_scan = std::min(best_scan, millis_since(t));
        }
        std::printf("event stream, one %2zu MiB event in 16 KiB pieces: decoder %8.2f ms  gather and scan %6.2f ms  "
                    "ratio %6.1fx  (%zu events, %zu line ends)\n",
                    mib, best_decoder, best_scan, best_decoder / best_scan, events / 3, ends / 3);
    }
}

// A worker process for the two-process flush test: counts known amounts
// and flushes them into one profile's statistics after every round,
// retrying while another process holds the lock.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "traffic_stats/live_tracker.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: stats_flush_worker <proxy id> <profile id> <rounds>\n");
        return 2;
    }
    vespra::traffic_stats::LiveTrafficTracker t(argv[1], std::string(argv[2]));
    const int rounds = std::atoi(argv[3]);
    int refused = 0;
    for (int i = 0; i < rounds; ++i) {
        t.record_request("d" + std::to_string(i % 5) + ".example", 1, 2);
        t.add_sent(10);
        t.add_received(20);
        // A short pause lets the two processes take turns with the lock.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        if (auto r = t.flush_to_disk(); !r) {
            if (r.error().message != "Failed to acquire file lock") {
                std::fprintf(stderr, "flush failed: %s\n", r.error().message.c_str());
                return 1;
            }
            ++refused;
        }
    }
    // Drain what a refused last flush kept.
    for (int tries = 0; tries < 5000; ++tries) {
        auto r = t.flush_to_disk();
        if (r && r->nothing_to_write) {
            std::printf("refused %d\n", refused);
            return 0;
        }
        if (!r && r.error().message != "Failed to acquire file lock") return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 1;
}

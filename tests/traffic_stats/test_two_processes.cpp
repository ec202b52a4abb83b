// Two real worker processes flush the same profile at the same time: every
// count must arrive, and the file must parse whenever a reader looks.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/files.hpp"
#include "traffic_stats/traffic_stats.hpp"

// Passed to posix_spawn so both workers inherit the VESPRABROWSER_CACHE_DIR value the test sets
// with setenv.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vespra::traffic_stats;

// Builds a null-terminated argv that points into the caller's strings, which outlive the call;
// posix_spawn does no PATH search, so args[0] must be a path, and a failed spawn yields -1.
pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

TEST(TwoProcesses, FlushSameProfileWithoutLosingCounts) {
    // Keying the directory on this process id keeps concurrent test runs apart, and remove_all
    // clears leftovers from an earlier run.
    const fs::path root = fs::temp_directory_path() / ("vespra_two_proc_" + std::to_string(::getpid()));
    fs::remove_all(root);
    ::setenv("VESPRABROWSER_CACHE_DIR", root.c_str(), 1);
    constexpr int ROUNDS = 300;

    pid_t a = spawn({STATS_FLUSH_WORKER, "proxy_a", "shared_profile", std::to_string(ROUNDS)});
    pid_t b = spawn({STATS_FLUSH_WORKER, "proxy_b", "shared_profile", std::to_string(ROUNDS)});
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);

    // Read the file over and over while both write it.
    int reads = 0, a_status = -1, b_status = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Polls until both children have been reaped or 120 seconds pass, parsing the file on every
    // pass in which read_all yields text.
    while ((a_status < 0 || b_status < 0) && std::chrono::steady_clock::now() < deadline) {
        if (auto text = vespra::files::read_all(root / "traffic_stats" / "shared_profile.json")) {
            auto parsed = parse_traffic_stats(*text);
            ASSERT_TRUE(parsed) << "a reader saw a broken file: " << parsed.error().message;
            ++reads;
        }
        int st;
        // With WNOHANG, waitpid returns 0 while the child still runs; each status is recorded once
        // so a reaped child is never waited on again.
        if (a_status < 0 && ::waitpid(a, &st, WNOHANG) == a) a_status = st;
        if (b_status < 0 && ::waitpid(b, &st, WNOHANG) == b) b_status = st;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // On timeout the child is killed and reaped, and its status stays -1 for the checks below.
    if (a_status < 0) ::kill(a, SIGKILL), ::waitpid(a, nullptr, 0);
    if (b_status < 0) ::kill(b, SIGKILL), ::waitpid(b, nullptr, 0);
    ASSERT_TRUE(WIFEXITED(a_status) && WEXITSTATUS(a_status) == 0);
    ASSERT_TRUE(WIFEXITED(b_status) && WEXITSTATUS(b_status) == 0);
    EXPECT_GT(reads, 0);

    // With ROUNDS = 300 the expected totals are 600 requests, 6600 bytes sent and 13200 bytes
    // received.
    auto s = load_traffic_stats("shared_profile");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->total_requests, 2u * ROUNDS);
    EXPECT_EQ(s->total_bytes_sent, 2u * ROUNDS * 11);
    EXPECT_EQ(s->total_bytes_received, 2u * ROUNDS * 22);
    std::uint64_t domain_sent = 0;
    // The per-domain sent bytes must add up to 600, one per round from each worker.
    for (const auto& [name, d] : s->domains) domain_sent += d.bytes_sent;
    EXPECT_EQ(domain_sent, 2u * ROUNDS);
    fs::remove_all(root);
}

}  // namespace

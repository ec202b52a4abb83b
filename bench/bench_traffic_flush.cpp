// Flushing into a week-old statistics file.
//
// Builds a realistic 7-day statistics file (a point per 5-second flush while
// the profile was active, 20 active domains, about 50 MB of JSON), then
// times `flush_to_disk` against it in two cases:
//   cached  - nobody else wrote the file since this tracker's last flush,
//             so the tracker's own last record is used;
//   re-read - the file changed under the tracker, so it is read and parsed.
// The baseline is writing the same number of bytes to a temporary file and
// renaming it over the target, measured in the same run, both with the data
// synced before the rename (as every flush does) and without.
//
// usage: bench_traffic_flush [target MB, default 50] [rounds, default 5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "traffic_stats/live_tracker.hpp"
#include "traffic_stats/traffic_stats.hpp"

namespace fs = std::filesystem;
using namespace vespra::traffic_stats;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double cpu_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const std::vector<std::string>& active_domains() {
    static const std::vector<std::string> names = [] {
        const char* base[] = {"www.google.com", "fonts.gstatic.com", "www.youtube.com", "i.ytimg.com",
                              "rr3---sn-4g5e6nzz.googlevideo.com", "github.com", "avatars.githubusercontent.com",
                              "api.github.com", "news.ycombinator.com", "en.wikipedia.org", "upload.wikimedia.org",
                              "cdn.jsdelivr.net", "static.cloudflareinsights.com", "www.reddit.com",
                              "preview.redd.it", "mail.example-provider.com", "docs.example-office.com",
                              "stackoverflow.com", "cdn.sstatic.net", "ads.tracker-network.example"};
        return std::vector<std::string>(std::begin(base), std::end(base));
    }();
    return names;
}

// A week of activity ending now: sessions of a few hours on each day, a
// flush every 5 s within them, each carrying all 20 active domains.
TrafficStats build_week(std::uint64_t now, std::size_t target_bytes) {
    TrafficStats s = TrafficStats::create("proxy_bench", std::string("profile_bench"), now - 7 * 86400 + 60);
    std::mt19937_64 rng(42);
    // Older, long-gone domains that stay because they carried a lot.
    for (int i = 0; i < 300; ++i) {
        std::string d = "old-" + std::to_string(i) + ".example.net";
        s.domains[d] = DomainAccess{d, 40, 2'000'000, 9'000'000, now - 20 * 86400, now - 10 * 86400};
    }
    for (int i = 0; i < 60; ++i) s.unique_ips.push_back("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250));

    // Estimate the bytes one flush adds, then spread the flushes over 7 days.
    const std::size_t per_flush = 70 + 20 * 100;
    const std::size_t flushes = target_bytes / per_flush;
    const std::uint64_t span = 7 * 86400 - 120;
    const std::uint64_t active_per_day = std::min<std::uint64_t>(flushes * 5 / 7, 86400);
    std::size_t done = 0;
    for (int day = 0; day < 7 && done < flushes; ++day) {
        std::uint64_t day_start = now - span + static_cast<std::uint64_t>(day) * 86400;
        std::uint64_t t = day_start + 8 * 3600;  // sessions start in the morning
        for (std::uint64_t k = 0; k < active_per_day / 5 && done < flushes; ++k, ++done) {
            t += 5;
            if (t > now) break;
            std::uint64_t sent = rng() % 200'000, received = rng() % 3'000'000;
            s.record_bandwidth(sent, received, t);
            for (const auto& d : active_domains()) s.record_request(d, rng() % 10'000, rng() % 150'000, t);
        }
    }
    s.last_flush_timestamp = s.last_update;
    return s;
}

// The baseline: the same bytes into a temporary file, then a rename.
double plain_write_rename(const fs::path& target, const std::string& bytes, bool sync) {
    fs::path tmp = target;
    tmp += ".baseline.tmp";
    auto start = Clock::now();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) std::abort();
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0) std::abort();
        off += static_cast<std::size_t>(n);
    }
    if (sync) ::fdatasync(fd);
    ::close(fd);
    if (::rename(tmp.c_str(), target.c_str()) != 0) std::abort();
    return ms_since(start);
}

void add_traffic(LiveTrafficTracker& t) {
    for (const auto& d : active_domains()) t.record_request(d, 1000, 50'000);
    t.add_sent(12'345);
    t.add_received(678'901);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t target_mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const fs::path root = fs::temp_directory_path() / ("vespra_bench_flush_" + std::to_string(::getpid()));
    fs::remove_all(root);
    ::setenv("VESPRABROWSER_CACHE_DIR", root.c_str(), 1);

    const std::uint64_t now = now_seconds();
    auto build_start = Clock::now();
    TrafficStats week = build_week(now, target_mb * 1000 * 1000);
    if (!save_traffic_stats(week)) return 1;
    const fs::path file = traffic_stats_path("profile_bench");
    const auto file_bytes = fs::file_size(file);
    std::printf("statistics file: %.1f MB, %zu bandwidth points, %zu domain points, %zu domains (built in %.0f ms)\n",
                file_bytes / 1e6, week.bandwidth_history.size(), week.domain_access_history.size(),
                week.domains.size(), ms_since(build_start));

    // Pieces, for orientation.
    std::string text = encode_traffic_stats(week);
    {
        auto t0 = Clock::now();
        double c0 = cpu_ms();
        std::string again = encode_traffic_stats(week);
        double encode_ms = ms_since(t0), encode_cpu = cpu_ms() - c0;
        t0 = Clock::now();
        c0 = cpu_ms();
        auto parsed = parse_traffic_stats(text);
        double parse_ms = ms_since(t0), parse_cpu = cpu_ms() - c0;
        if (!parsed) return 1;
        std::printf("encode %.1f ms (cpu %.1f ms), parse %.1f ms (cpu %.1f ms)\n", encode_ms, encode_cpu, parse_ms,
                    parse_cpu);
    }
    week = TrafficStats{};

    LiveTrafficTracker tracker("proxy_bench", std::string("profile_bench"));
    add_traffic(tracker);
    if (!tracker.flush_to_disk()) return 1;  // first flush reads the file

    std::vector<double> base_sync, base_nosync, cached, reread;
    for (int i = 0; i < rounds; ++i) {
        // Baselines with the current file size, interleaved with the flushes
        // so that both see the same disk state.
        std::string bytes(fs::file_size(file), 'x');
        const fs::path other = root / "baseline_target.json";
        base_nosync.push_back(plain_write_rename(other, bytes, false));
        base_sync.push_back(plain_write_rename(other, bytes, true));

        add_traffic(tracker);
        auto t0 = Clock::now();
        auto r = tracker.flush_to_disk();
        cached.push_back(ms_since(t0));
        if (!r) return 1;

        // Someone else touched the file: its modification time changes.
        timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
        ::utimensat(AT_FDCWD, file.c_str(), times, 0);
        add_traffic(tracker);
        t0 = Clock::now();
        r = tracker.flush_to_disk();
        reread.push_back(ms_since(t0));
        if (!r) return 1;
    }

    const double bs = median(base_sync), bn = median(base_nosync), c = median(cached), rr = median(reread);
    std::printf("baseline write+rename of %.1f MB: %.1f ms with fdatasync, %.1f ms without (median of %d)\n",
                fs::file_size(file) / 1e6, bs, bn, rounds);
    std::printf("flush_to_disk, cached record : %7.1f ms  ratio %.2f (synced baseline)  %.2f (unsynced)  target <= 3\n",
                c, c / bs, c / bn);
    std::printf("flush_to_disk, file re-read  : %7.1f ms  ratio %.2f (synced baseline)  %.2f (unsynced)  target <= 10\n",
                rr, rr / bs, rr / bn);
    std::printf("stopping-flush bound          : %7.0f ms  = %.1f re-read flushes (a sibling's flush to wait for, then ours)\n",
                static_cast<double>(STOP_FLUSH_BOUND.count()), STOP_FLUSH_BOUND.count() / rr);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident memory of this run: %.0f MB\n", usage.ru_maxrss / 1024.0);
    fs::remove_all(root);
    return 0;
}

/*
 * Covers the traffic statistics record end to end: its strict JSON encoding and reading, the
 * operations that update it, and saving and loading per-key files under the cache directory.
 * LiveTrafficTracker is also covered; it gathers counts in memory and on flush merges them into
 * the file while holding a lock file. StatsDir gives each file test a fresh cache directory and
 * reads files from its traffic_stats folder. Whenever a flush fails, whether from a held lock, a
 * bad key, an unreadable or odd file or a failed save, the pending counts must stay in the
 * tracker. The statistics file must then be left as it was.
 */
#include "traffic_stats/traffic_stats.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <thread>
#include <future>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include "common/files.hpp"
#include "traffic_stats/live_tracker.hpp"
#include "support/temp_cache_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vespra::traffic_stats;

// Record and prune tests share this time, so cutoffs such as T - RETENTION_SECONDS are exact
// numbers.
constexpr std::uint64_t T = 1'800'000'000;  // a fixed "now"

class StatsDir : public vespra::testing::TempCacheDir {
protected:
    fs::path dir() const { return root_ / "traffic_stats"; }
    // A missing or unreadable file reads as "<missing>", so comparisons fail instead of throwing.
    std::string read(const std::string& name) const { return vespra::files::read_all(dir() / name).value_or("<missing>"); }
};

// ---------------------------------------------------------------------------
// Format

TEST(StatsFormat, EncodesCompactlyInFieldOrder) {
    // The encoder writes no whitespace and a fixed member order. profile_id is null when absent,
    // and last_flush_timestamp is 0 until a flush sets it. A domain's name appears both as its map
    // key and inside its entry.
    TrafficStats s = TrafficStats::create("proxy_1", std::nullopt, 100);
    s.record_bandwidth(5, 6, 101);
    s.record_request("a.example", 1, 2, 101);
    s.record_ip("10.0.0.1");
    EXPECT_EQ(encode_traffic_stats(s),
              R"({"proxy_id":"proxy_1","profile_id":null,"session_start":100,"last_update":101,)"
              R"("last_flush_timestamp":0,"total_bytes_sent":5,"total_bytes_received":6,"total_requests":1,)"
              R"("bandwidth_history":[{"timestamp":101,"bytes_sent":5,"bytes_received":6}],)"
              R"("domains":{"a.example":{"domain":"a.example","request_count":1,"bytes_sent":1,)"
              R"("bytes_received":2,"first_access":101,"last_access":101}},)"
              R"("domain_access_history":[{"timestamp":101,"domain":"a.example","bytes_sent":1,"bytes_received":2}],)"
              R"("unique_ips":["10.0.0.1"]})");
}

TEST(StatsFormat, RoundTripsEscapesAndUnicode) {
    TrafficStats s = TrafficStats::create("p\"q\\r\n\x01", std::string("профиль"), 1);
    s.record_request("ümlaut.example", 0, 0, 2);
    s.record_request("bad\xff" "byte", 0, 0, 2);  // invalid UTF-8 is replaced, never written raw
    auto text = encode_traffic_stats(s);
    EXPECT_NE(text.find(R"("p\"q\\r\n\u0001")"), std::string::npos);
    auto back = parse_traffic_stats(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, s);
    // The round trip compares equal because the replacement happened when the domain was recorded,
    // so the stored key already holds U+FFFD.
    EXPECT_TRUE(s.domains.contains("bad\xEF\xBF\xBD" "byte"));
}

// Smallest valid file; each case edits it.
const std::string BASE =
    R"({"proxy_id":"p","session_start":1,"last_update":2,"total_bytes_sent":3,"total_bytes_received":4,"total_requests":5})";

// The reader accepts what the writer produces, plus unknown members and absent optional ones.
// Numbers must be plain non-negative integers that fit 64 bits, with -0 tolerated. No member name,
// known or unknown, may repeat at any level, including inside points and the domain map. Unknown
// values may have any JSON shape, but 200 nested brackets exceed the depth limit. Text must be
// valid UTF-8 with no raw control characters or lone surrogates. Each edited case prepends one
// member by replacing BASE's opening brace.
TEST(StatsFormat, StrictReadingTable) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"minimal, optional members absent", BASE, true},
        {"surrounding whitespace", " \n\t" + BASE + "\r\n ", true},
        {"unknown member of any shape",
         R"({"zzz":{"a":[1,2.5,-3e4,true,null,"x"]},)" + BASE.substr(1), true},
        {"profile id null", R"({"profile_id":null,)" + BASE.substr(1), true},
        {"escaped member name", R"({"proxy\u005fid2":1,)" + BASE.substr(1), true},
        {"-0 reads as 0", R"({"last_flush_timestamp":-0,)" + BASE.substr(1), true},
        {"u64 max", R"({"last_flush_timestamp":18446744073709551615,)" + BASE.substr(1), true},
        {"missing total_requests",
         R"({"proxy_id":"p","session_start":1,"last_update":2,"total_bytes_sent":3,"total_bytes_received":4})",
         false},
        {"missing proxy_id",
         R"({"session_start":1,"last_update":2,"total_bytes_sent":3,"total_bytes_received":4,"total_requests":5})",
         false},
        {"proxy_id twice", R"({"proxy_id":"q",)" + BASE.substr(1), false},
        {"unknown member twice", R"({"x":1,"x":2,)" + BASE.substr(1), false},
        {"negative", R"({"last_flush_timestamp":-1,)" + BASE.substr(1), false},
        {"fraction", R"({"last_flush_timestamp":1.5,)" + BASE.substr(1), false},
        {"exponent", R"({"last_flush_timestamp":1e3,)" + BASE.substr(1), false},
        {"overflow", R"({"last_flush_timestamp":18446744073709551616,)" + BASE.substr(1), false},
        {"null where a number is due", R"({"last_flush_timestamp":null,)" + BASE.substr(1), false},
        {"null where a list is due", R"({"bandwidth_history":null,)" + BASE.substr(1), false},
        {"number as text", R"({"last_flush_timestamp":"7",)" + BASE.substr(1), false},
        {"trailing text", BASE + "x", false},
        {"two documents", BASE + BASE, false},
        {"truncated", BASE.substr(0, BASE.size() - 1), false},
        {"leading zero", R"({"last_flush_timestamp":01,)" + BASE.substr(1), false},
        {"not an object", "[]", false},
        {"empty", "", false},
        {"raw control character", R"({"x":"a)" "\x01" R"(",)" + BASE.substr(1), false},
        {"invalid UTF-8", "{\"x\":\"\xC3\x28\"," + BASE.substr(1), false},
        {"lone surrogate", R"({"x":"\ud800",)" + BASE.substr(1), false},
        {"point missing a member",
         R"({"bandwidth_history":[{"timestamp":1,"bytes_sent":2}],)" + BASE.substr(1), false},
        {"point member twice",
         R"({"bandwidth_history":[{"timestamp":1,"timestamp":1,"bytes_sent":2,"bytes_received":3}],)" +
             BASE.substr(1),
         false},
        {"domain named twice",
         R"({"domains":{"a":{"domain":"a","request_count":1,"bytes_sent":1,"bytes_received":1,"first_access":1,"last_access":1},)"
         R"("a":{"domain":"a","request_count":1,"bytes_sent":1,"bytes_received":1,"first_access":1,"last_access":1}},)" +
             BASE.substr(1),
         false},
        {"unknown value nested too deep", R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "," +
                                              BASE.substr(1),
         false},
    };
    for (const auto& c : cases) {
        auto r = parse_traffic_stats(c.text);
        // On a wrong refusal the reader's message is printed with the case name.
        EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().message);
    }
}

// An absent profile_id reads as no profile, absent counters as 0 and absent lists as empty.
// Escapes decode to UTF-8: a surrogate pair becomes one four-byte character and \/ a plain slash.
TEST(StatsFormat, MissingOptionalMembersReadAsEmpty) {
    auto r = parse_traffic_stats(BASE);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->proxy_id, "p");
    EXPECT_FALSE(r->profile_id);
    EXPECT_EQ(r->last_flush_timestamp, 0u);
    EXPECT_EQ(r->total_requests, 5u);
    EXPECT_TRUE(r->bandwidth_history.empty() && r->domains.empty() && r->domain_access_history.empty() &&
                r->unique_ips.empty());
    auto esc = parse_traffic_stats(R"({"unique_ips":["\u00e9\ud83d\ude00\/"],)" + BASE.substr(1));
    ASSERT_TRUE(esc);
    EXPECT_EQ(esc->unique_ips.at(0), "\xC3\xA9\xF0\x9F\x98\x80/");
}

// Every strict prefix of a valid file, down to the empty string, must be refused. Random
// three-byte damage under a fixed seed must either be refused or read to a record that encodes
// back to readable text.
TEST(StatsFormat, EveryTruncationAndRandomDamageIsRefusedCleanly) {
    TrafficStats s = TrafficStats::create("p", std::string("q"), 10);
    s.record_bandwidth(1, 2, 11);
    s.record_request("a.example", 3, 4, 11);
    s.record_request("\xC3\xA9.example", 5, 6, 12);
    s.record_ip("::1");
    const std::string text = encode_traffic_stats(s);
    for (std::size_t n = 0; n < text.size(); ++n)
        EXPECT_FALSE(parse_traffic_stats(std::string_view(text).substr(0, n))) << n;
    std::mt19937 rng(3);
    for (int i = 0; i < 3000; ++i) {
        std::string damaged = text;
        for (int k = 0; k < 3; ++k) damaged[rng() % damaged.size()] = static_cast<char>(rng() % 256);
        // Must not crash; may or may not read. What reads is written back readable.
        if (auto r = parse_traffic_stats(damaged)) {
            EXPECT_TRUE(parse_traffic_stats(encode_traffic_stats(*r)));
        }
    }
}

// ---------------------------------------------------------------------------
// Record operations

TEST(StatsRecord, BandwidthWithinOneSecondSharesAPoint) {
    // record_bandwidth adds to the last point when its timestamp equals now and otherwise appends
    // a new one. The totals and last_update move on every call, so 1 + 10 + 0 + 100 = 111 bytes
    // are sent.
    TrafficStats s = TrafficStats::create("p", std::nullopt, T);
    s.record_bandwidth(1, 2, T);
    s.record_bandwidth(10, 20, T);
    s.record_bandwidth(0, 0, T + 1);  // zero counts still make a point in a new second
    s.record_bandwidth(100, 200, T + 2);
    ASSERT_EQ(s.bandwidth_history.size(), 3u);
    EXPECT_EQ(s.bandwidth_history[0], (BandwidthDataPoint{T, 11, 22}));
    EXPECT_EQ(s.bandwidth_history[1], (BandwidthDataPoint{T + 1, 0, 0}));
    EXPECT_EQ(s.total_bytes_sent, 111u);
    EXPECT_EQ(s.total_bytes_received, 222u);
    EXPECT_EQ(s.last_update, T + 2);
}

// first_access is set only when the entry is created. The second call brings request_count to 2,
// bytes_sent to 1 + 3 = 4 and bytes_received to 2 + 4 = 6, and adds a second history point.
// last_update stays at T, since only record_bandwidth moves it.
TEST(StatsRecord, RequestKeepsFirstAccessAndMovesLastAccess) {
    TrafficStats s = TrafficStats::create("p", std::nullopt, T);
    s.record_request("a.example", 1, 2, T);
    EXPECT_EQ(s.domains.at("a.example").first_access, T);
    EXPECT_EQ(s.domains.at("a.example").last_access, T);
    s.record_request("a.example", 3, 4, T + 5);
    const auto& d = s.domains.at("a.example");
    EXPECT_EQ(d, (DomainAccess{"a.example", 2, 4, 6, T, T + 5}));
    EXPECT_EQ(s.total_requests, 2u);
    EXPECT_EQ(s.total_bytes_sent, 0u);  // bytes reach the totals only through record_bandwidth
    EXPECT_EQ(s.domain_access_history.size(), 2u);
    EXPECT_EQ(s.last_update, T);
}

// record_ip appends only an address not yet listed, keeping first-seen order.
TEST(StatsRecord, IpListedOnce) {
    TrafficStats s = TrafficStats::create("p", std::nullopt, T);
    s.record_ip("1.1.1.1");
    s.record_ip("2.2.2.2");
    s.record_ip("1.1.1.1");
    EXPECT_EQ(s.unique_ips, (std::vector<std::string>{"1.1.1.1", "2.2.2.2"}));
}

// An old domain entry is dropped only when its sent plus received bytes are at most 1,000,000 and
// it no longer appears in the kept access history. 999,999 and exactly 1,000,000 go, while
// 1,000,001 stays. History points survive when their timestamp is at or after the cutoff, and the
// IP list keeps its entry.
TEST(StatsRecord, PruneThresholds) {
    const std::uint64_t eight_days_ago = T - 8 * 86400;
    const std::uint64_t cutoff = T - RETENTION_SECONDS;
    TrafficStats s = TrafficStats::create("p", std::nullopt, eight_days_ago);
    // Old and small: removed. Old and large: kept. Exactly the limit: removed.
    s.domains["small"] = DomainAccess{"small", 1, 999'999, 0, eight_days_ago, eight_days_ago};
    s.domains["large"] = DomainAccess{"large", 1, 1'000'000, 1, eight_days_ago, eight_days_ago};
    s.domains["limit"] = DomainAccess{"limit", 1, 500'000, 500'000, eight_days_ago, eight_days_ago};
    // Counters whose sum passes 2^64 (a long life, or a file edited by hand)
    // carried far more than the limit: kept.
    s.domains["wraps"] = DomainAccess{"wraps", 1, UINT64_MAX, 2, eight_days_ago, eight_days_ago};
    // Old entry, small, but still in recent history: kept.
    s.domains["recent"] = DomainAccess{"recent", 1, 1, 1, eight_days_ago, eight_days_ago};
    s.domain_access_history.push_back({cutoff - 1, "small", 1, 1});
    s.domain_access_history.push_back({cutoff, "recent", 1, 1});
    s.bandwidth_history.push_back({cutoff - 1, 1, 1});
    s.bandwidth_history.push_back({cutoff, 2, 2});
    s.bandwidth_history.push_back({T, 3, 3});
    s.unique_ips.push_back("9.9.9.9");
    s.prune_old_data(T);
    EXPECT_FALSE(s.domains.contains("small"));
    EXPECT_TRUE(s.domains.contains("large"));
    EXPECT_FALSE(s.domains.contains("limit"));
    EXPECT_TRUE(s.domains.contains("wraps"));
    EXPECT_TRUE(s.domains.contains("recent"));
    ASSERT_EQ(s.bandwidth_history.size(), 2u);
    EXPECT_EQ(s.bandwidth_history.front().timestamp, cutoff);
    ASSERT_EQ(s.domain_access_history.size(), 1u);
    EXPECT_EQ(s.domain_access_history.front().domain, "recent");
    EXPECT_EQ(s.unique_ips.size(), 1u);
    // Early clocks: the cutoff does not wrap below zero.
    TrafficStats early = TrafficStats::create("p", std::nullopt, 0);
    early.bandwidth_history.push_back({0, 1, 1});
    early.prune_old_data(5);
    EXPECT_EQ(early.bandwidth_history.size(), 1u);
}

// ---------------------------------------------------------------------------
// Files

TEST_F(StatsDir, SavesUnderTheKeyAndLoadsBack) {
    // A record is saved under its profile id when it has one, otherwise under its proxy id.
    // Loading takes that key and gives nothing for a key without a file.
    TrafficStats with_profile = TrafficStats::create("proxy_a", std::string("profile_x"), T);
    TrafficStats without = TrafficStats::create("proxy_b", std::nullopt, T);
    ASSERT_TRUE(save_traffic_stats(with_profile));
    ASSERT_TRUE(save_traffic_stats(without));
    EXPECT_TRUE(fs::exists(dir() / "profile_x.json"));
    EXPECT_NE(read("proxy_b.json").find(R"("profile_id":null)"), std::string::npos);
    EXPECT_EQ(load_traffic_stats("profile_x"), with_profile);
    EXPECT_EQ(load_traffic_stats("proxy_b"), without);
    EXPECT_FALSE(load_traffic_stats("absent"));
    // No temporary file is left beside the statistics.
    for (const auto& e : fs::directory_iterator(dir())) EXPECT_EQ(e.path().extension(), ".json") << e.path();
}

// The strict reader refuses half a file, so loading gives nothing rather than a partial record.
TEST_F(StatsDir, TruncatedFileLoadsAsNothing) {
    TrafficStats s = TrafficStats::create("p", std::nullopt, T);
    s.record_request("a", 1, 1, T);
    ASSERT_TRUE(save_traffic_stats(s));
    std::string text = read("p.json");
    std::ofstream(dir() / "p.json", std::ios::trunc) << text.substr(0, text.size() / 2);
    EXPECT_FALSE(load_traffic_stats("p"));
}

// ---------------------------------------------------------------------------
// Live tracker

TEST_F(StatsDir, FlushWithNothingPendingTouchesNoFile) {
    // With no pending bytes or domains the flush reports nothing_to_write without creating even
    // the statistics directory.
    LiveTrafficTracker t("proxy_1", std::nullopt);
    t.requests += 3;  // the request counter alone is not looked at
    auto r = t.flush_to_disk();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->nothing_to_write);
    EXPECT_FALSE(fs::exists(dir()));
}

// update_domain_bytes adds only to its domain, never to the totals. Sent is therefore 10 + 20 + 30
// from the requests plus 7 from add_sent, which is 67. Received is 1 + 2 + 3 + 8 = 14. A
// successful flush then zeroes the tracker's counters.
TEST_F(StatsDir, FlushAddsRequestsPerDomainAndBytes) {
    LiveTrafficTracker t("proxy_1", std::nullopt);
    t.record_request("a.example", 10, 1);
    t.record_request("a.example", 20, 2);
    t.record_request("a.example", 30, 3);
    t.update_domain_bytes("tunnel.example", 500, 600);  // a tunnel's totals
    t.add_sent(7);                                      // bytes seen by a counting stream
    t.add_received(8);
    auto r = t.flush_to_disk();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->nothing_to_write);
    EXPECT_EQ(r->sent, 67u);
    EXPECT_EQ(r->received, 14u);

    auto s = load_traffic_stats("proxy_1");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->total_requests, 3u);  // three requests, the tunnel's byte update adds none
    EXPECT_EQ(s->total_bytes_sent, 67u);
    EXPECT_EQ(s->total_bytes_received, 14u);
    ASSERT_EQ(s->bandwidth_history.size(), 1u);
    const auto& a = s->domains.at("a.example");
    EXPECT_EQ(a.request_count, 1u);  // one per flush that carries the domain
    EXPECT_EQ(a.bytes_sent, 60u);
    EXPECT_EQ(s->domains.at("tunnel.example").bytes_received, 600u);
    EXPECT_EQ(s->domain_access_history.size(), 2u);
    EXPECT_EQ(s->last_flush_timestamp, s->last_update);
    EXPECT_EQ(t.bytes_sent.load() + t.bytes_received.load() + t.requests.load(), 0u);

    // A second flush adds to what the file holds.
    t.record_request("a.example", 1, 1);
    t.record_request("b.example", 1, 1);
    ASSERT_TRUE(t.flush_to_disk());
    s = load_traffic_stats("proxy_1");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->total_requests, 5u);
    EXPECT_EQ(s->domains.at("a.example").request_count, 2u);
}

TEST_F(StatsDir, CountsFromManyThreadsSurviveConcurrentFlushesAndSnapshots) {
    // Connection tasks on every runtime thread, the flush task and the
    // snapshot task all at once: every count lands in the file exactly once.
    LiveTrafficTracker t("proxy_1", std::string("prof"));
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 20000;
    std::atomic<bool> done{false};
    std::atomic<int> failed_flushes{0};
    std::thread flusher([&] {
        while (!done.load())
            if (!t.flush_to_disk()) failed_flushes.fetch_add(1);
    });
    std::thread snapshots([&] {
        while (!done.load()) (void)t.rewrite_session_snapshot();
    });
    std::vector<std::thread> connections;
    for (int i = 0; i < THREADS; ++i) {
        connections.emplace_back([&t, i] {
            for (int r = 0; r < ROUNDS; ++r) {
                const std::string domain = "d" + std::to_string((r + i) % 7) + ".example";
                t.record_request(domain, 1, 2);  // a plain request
                t.add_sent(3);                   // a tunnel's counting stream
                t.add_received(4);
                t.update_domain_bytes(domain, 5, 6);  // the tunnel's end
            }
        });
    }
    for (auto& c : connections) c.join();
    done.store(true);
    flusher.join();
    snapshots.join();
    EXPECT_EQ(failed_flushes.load(), 0);
    ASSERT_TRUE(t.flush_to_disk());

    auto s = load_traffic_stats("prof");
    ASSERT_TRUE(s);
    // Per round, the totals get sent from record_request and add_sent (1 + 3 = 4) and received 2 +
    // 4 = 6. Domains get record_request's bytes plus update_domain_bytes' bytes, so 1 + 5 = 6 sent
    // and 2 + 6 = 8 received.
    const std::uint64_t n = std::uint64_t{THREADS} * ROUNDS;
    EXPECT_EQ(s->total_requests, n);
    EXPECT_EQ(s->total_bytes_sent, n * 4);
    EXPECT_EQ(s->total_bytes_received, n * 6);
    std::uint64_t domain_sent = 0, domain_received = 0;
    for (const auto& [name, d] : s->domains) {
        domain_sent += d.bytes_sent;
        domain_received += d.bytes_received;
    }
    EXPECT_EQ(domain_sent, n * 6);
    EXPECT_EQ(domain_received, n * 8);
    // The snapshot is named after the key with .session.json and must hold a whole JSON object
    // even while flushes run beside it.
    auto snapshot = vespra::files::read_all(dir() / "prof.session.json");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->front(), '{');
}

// With a profile id, the record, the lock file and the snapshot all take the profile's name, and
// nothing is written under the proxy id.
TEST_F(StatsDir, ProfileNamesEveryFile) {
    LiveTrafficTracker t("proxy_1", std::string("profile_9"));
    t.record_request("a", 1, 1);
    ASSERT_TRUE(t.flush_to_disk());
    ASSERT_TRUE(t.write_session_snapshot());
    EXPECT_TRUE(fs::exists(dir() / "profile_9.json"));
    EXPECT_TRUE(fs::exists(dir() / "profile_9.lock"));
    EXPECT_TRUE(fs::exists(dir() / "profile_9.session.json"));
    EXPECT_FALSE(fs::exists(dir() / "proxy_1.json"));
    auto s = load_traffic_stats("profile_9");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->profile_id, std::optional<std::string>("profile_9"));
}

TEST_F(StatsDir, KeyThatIsNoPlainFileNameWritesNothing) {
    // A profile id comes from the command line or a stored configuration; as
    // a file name it must not lead out of the statistics directory.
    for (const std::string& key : std::vector<std::string>{"../escaped", "a/b", "..", ".", "", std::string("x\0y", 3)}) {
        // Each refused key leaves the counts pending, and save and load apply the same name check.
        SCOPED_TRACE(key);
        LiveTrafficTracker t("proxy_1", key);
        t.record_request("a", 1, 2);
        auto r = t.flush_to_disk();
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find("not a plain file name"), std::string::npos) << r.error().message;
        EXPECT_FALSE(t.write_session_snapshot());
        EXPECT_FALSE(t.rewrite_session_snapshot());
        EXPECT_EQ(t.bytes_received.load(), 2u);  // kept, nothing was written
        EXPECT_EQ(t.pending_domains().size(), 1u);
        EXPECT_FALSE(save_traffic_stats(TrafficStats::create("proxy_1", key, T)));
        EXPECT_FALSE(load_traffic_stats(key));
    }
    // Nothing was written anywhere, inside the cache directory or beside it.
    EXPECT_FALSE(fs::exists(root_));
    // Dots inside a name are fine.
    LiveTrafficTracker dotted("proxy_1", std::string("..profile.v2"));
    dotted.record_request("a", 1, 1);
    ASSERT_TRUE(dotted.flush_to_disk());
    EXPECT_TRUE(fs::exists(dir() / "..profile.v2.json"));
}

TEST_F(StatsDir, LockHeldElsewhereKeepsEveryCount) {
    LiveTrafficTracker t("proxy_1", std::nullopt);
    t.record_request("a", 5, 6);
    ASSERT_TRUE(t.flush_to_disk());
    const std::string before = read("proxy_1.json");

    t.record_request("a", 10, 20);
    t.add_sent(100);
    // flock locks belong to the open file: a second open of the lock file
    // holds it against the tracker exactly as another process would.
    int fd = ::open((dir() / "proxy_1.lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    auto r = t.flush_to_disk();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Failed to acquire file lock");
    EXPECT_EQ(read("proxy_1.json"), before);
    // The refused flush kept 10 + 100 = 110 sent and 20 received. The next flush adds these to the
    // earlier 5 and 6, giving 115 and 26, and to one more request, giving 2 requests.
    EXPECT_EQ(t.bytes_sent.load(), 110u);
    EXPECT_EQ(t.bytes_received.load(), 20u);
    EXPECT_EQ(t.pending_domains().at("a").requests, 1u);
    ::close(fd);

    ASSERT_TRUE(t.flush_to_disk());
    auto s = load_traffic_stats("proxy_1");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->total_requests, 2u);
    EXPECT_EQ(s->total_bytes_sent, 115u);
    EXPECT_EQ(s->total_bytes_received, 26u);
}

// A file where the directory belongs, and a directory where the lock file belongs, both fail the
// flush with the counts kept. The lock failure's message carries the OS error text.
TEST_F(StatsDir, UnusableDirectoryOrLockFileKeepsCounts) {
    LiveTrafficTracker t("proxy_1", std::nullopt);
    t.record_request("a", 1, 2);
    // The statistics directory's place is taken by a file.
    fs::create_directories(root_);
    std::ofstream(dir()) << "x";
    EXPECT_FALSE(t.flush_to_disk());
    fs::remove(dir());
    // The lock file's place is taken by a directory.
    fs::create_directories(dir() / "proxy_1.lock");
    auto r = t.flush_to_disk();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("os error"), std::string::npos) << r.error().message;
    EXPECT_EQ(t.bytes_sent.load(), 1u);
    EXPECT_EQ(t.bytes_received.load(), 2u);
    fs::remove(dir() / "proxy_1.lock");
    ASSERT_TRUE(t.flush_to_disk());
    EXPECT_EQ(load_traffic_stats("proxy_1")->total_bytes_received, 2u);
}

// After the failed save the counters hold their values again and no statistics file appears. Once
// the blocker is gone, the same counts land exactly once.
TEST_F(StatsDir, FailedSavePutsCountsBack) {
    LiveTrafficTracker t("proxy_1", std::nullopt);
    t.record_request("a", 3, 4);
    // A directory in the temporary file's place makes the save fail.
    fs::create_directories(dir() / "proxy_1.json.tmp" / "x");
    auto r = t.flush_to_disk();
    ASSERT_FALSE(r);
    EXPECT_EQ(t.bytes_sent.load(), 3u);
    EXPECT_EQ(t.requests.load(), 1u);
    EXPECT_EQ(t.pending_domains().at("a").bytes_received, 4u);
    EXPECT_FALSE(fs::exists(dir() / "proxy_1.json"));
    fs::remove_all(dir() / "proxy_1.json.tmp");
    ASSERT_TRUE(t.flush_to_disk());
    auto s = load_traffic_stats("proxy_1");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->total_requests, 1u);
    EXPECT_EQ(s->total_bytes_sent, 3u);
}

// Each flush by one tracker comes between flushes by the other, so each must re-read the file
// rather than reuse its last record. The 7 requests are a's four and b's three. After the edit to
// 9, one more request makes 10, with 5 bytes sent by a and 3 received by b.
TEST_F(StatsDir, ReReadsAFileAnotherWriterReplaced) {
    // Two trackers of one profile stand for two worker processes: each keeps
    // its last record, and must notice the other's writes.
    LiveTrafficTracker a("proxy_a", std::string("prof"));
    LiveTrafficTracker b("proxy_b", std::string("prof"));
    for (int round = 0; round < 3; ++round) {
        a.record_request("a", 1, 0);
        ASSERT_TRUE(a.flush_to_disk());
        b.record_request("b", 0, 1);
        ASSERT_TRUE(b.flush_to_disk());
    }
    a.record_request("a", 1, 0);
    ASSERT_TRUE(a.flush_to_disk());
    // An edit in place that keeps the inode and the size is noticed by its
    // modification time.
    auto s = load_traffic_stats("prof");
    ASSERT_TRUE(s);
    ASSERT_EQ(s->total_requests, 7u);
    s->total_requests = 9;
    ::usleep(20000);
    std::ofstream(dir() / "prof.json", std::ios::trunc) << encode_traffic_stats(*s);
    a.record_request("a", 1, 0);
    ASSERT_TRUE(a.flush_to_disk());
    s = load_traffic_stats("prof");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->total_requests, 10u);
    EXPECT_EQ(s->total_bytes_sent, 5u);
    EXPECT_EQ(s->total_bytes_received, 3u);
    EXPECT_EQ(s->proxy_id, "proxy_a");  // the last writer's id
}

TEST_F(StatsDir, FileThatCannotBeReadNowIsNotReplaced) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the address-space limit below does not suit the sanitizer";
#else
    // A week of history, then a flush while the process cannot take memory
    // for reading it (the same holds for any read failure other than a
    // missing file: descriptors exhausted, an I/O error).
    TrafficStats big = TrafficStats::create("proxy_1", std::nullopt, T);
    for (std::uint64_t i = 0; i < 600'000; ++i) big.bandwidth_history.push_back({T - i, i, i});
    big.total_requests = 123;
    ASSERT_TRUE(save_traffic_stats(big));
    const auto size_before = fs::file_size(dir() / "proxy_1.json");
    ASSERT_GT(size_before, 32u << 20);

    LiveTrafficTracker t("proxy_1", std::nullopt);
    t.record_request("a", 1, 2);
    std::string statm = vespra::files::read_all("/proc/self/statm").value_or("0");
    const rlim_t in_use = std::stoull(statm) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
    rlimit tight = saved;
    // The limit leaves 16 MiB above current use, less than the file of over 32 MiB, so the flush
    // cannot read it.
    tight.rlim_cur = in_use + (16u << 20);
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
    auto r = t.flush_to_disk();
    // The old limit is restored before any assertion, so a failure cannot leave the process short
    // of memory.
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);

    ASSERT_FALSE(r);
    EXPECT_EQ(fs::file_size(dir() / "proxy_1.json"), size_before);  // the history is still there
    EXPECT_EQ(t.bytes_received.load(), 2u);                          // and the counts wait for the next flush
    ASSERT_TRUE(t.flush_to_disk());
    auto s = load_traffic_stats("proxy_1");
    ASSERT_TRUE(s);
    // 123 from the big record plus the one pending request.
    EXPECT_EQ(s->total_requests, 124u);
#endif
}

TEST_F(StatsDir, StatisticsPathThatIsNoFileFailsTheFlushAtOnce) {
    // A named pipe in the file's place would block a plain open for reading
    // for ever, with the profile's lock held.
    fs::create_directories(dir());
    const auto path = dir() / "proxy_1.json";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    LiveTrafficTracker t("proxy_1", std::nullopt);
    t.record_request("a", 1, 2);
    auto flushing = std::async(std::launch::async, [&t] { return t.flush_to_disk(); });
    // The five-second wait turns a hang into a failure. Opening the write end without blocking
    // lets a reader stuck in open go on.
    if (flushing.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Unblock the stuck open so that the test can end.
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        ADD_FAILURE() << "the flush blocked on a named pipe";
        if (fd >= 0) ::close(fd);
    }
    auto r = flushing.get();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("not a regular file"), std::string::npos) << r.error().message;
    // The pipe is left in place: the flush neither read nor replaced it.
    EXPECT_TRUE(fs::is_fifo(path));
    EXPECT_EQ(t.bytes_received.load(), 2u);
}

// A file that reads but does not parse is not treated as a read failure: the flush starts a fresh
// record and writes it over the file.
TEST_F(StatsDir, CorruptFileIsReplacedByAFreshRecord) {
    fs::create_directories(dir());
    std::ofstream(dir() / "proxy_1.json") << "{\"proxy_id\":";
    LiveTrafficTracker t("proxy_1", std::nullopt);
    t.record_request("a", 1, 1);
    ASSERT_TRUE(t.flush_to_disk());
    auto s = load_traffic_stats("proxy_1");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->total_requests, 1u);
}

// write_session_snapshot_at writes only when its time is later than the last snapshot's. A
// snapshot shows the counts still pending, so right after a flush they read 0.
TEST_F(StatsDir, SnapshotAtMostOncePerSecond) {
    LiveTrafficTracker t("proxy_1", std::nullopt);
    t.record_request("a", 2, 3);
    ASSERT_TRUE(t.write_session_snapshot_at(T));
    EXPECT_EQ(read("proxy_1.session.json"),
              R"({"proxy_id":"proxy_1","profile_id":null,"timestamp":1800000000,"bytes_sent":2,"bytes_received":3,"requests":1})");
    fs::remove(dir() / "proxy_1.session.json");
    ASSERT_TRUE(t.write_session_snapshot_at(T));  // same second: not written
    EXPECT_FALSE(fs::exists(dir() / "proxy_1.session.json"));
    ASSERT_TRUE(t.write_session_snapshot_at(T - 1));  // clock stepped back: not written either
    EXPECT_FALSE(fs::exists(dir() / "proxy_1.session.json"));

    ASSERT_TRUE(t.flush_to_disk());
    ASSERT_TRUE(t.write_session_snapshot_at(T + 1));
    EXPECT_EQ(read("proxy_1.session.json"),
              R"({"proxy_id":"proxy_1","profile_id":null,"timestamp":1800000001,"bytes_sent":0,"bytes_received":0,"requests":0})");
    // A stopping worker's last flush rewrites the snapshot whatever the rule.
    t.record_request("b", 1, 1);
    ASSERT_TRUE(t.write_session_snapshot());
    ASSERT_TRUE(t.flush_to_disk());
    ASSERT_TRUE(t.rewrite_session_snapshot());
    EXPECT_NE(read("proxy_1.session.json").find(R"("bytes_sent":0,"bytes_received":0,"requests":0})"), std::string::npos);
    for (const auto& e : fs::directory_iterator(dir()))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// Someone who can write the cache directory plants links where the worker
// writes its temporary and lock files; the worker must never write through
// them (into a file of the user's elsewhere), whatever the flush then does.
TEST_F(StatsDir, PlantedLinksAreNeverFollowed) {
    const std::string pid = std::to_string(::getpid());
    // The three names are the record's temporary file, the lock file and the per-process snapshot
    // temporary file. Each is tried with a link to an existing file and with a link to a missing
    // one.
    for (const std::string planted : {std::string("k.json.tmp"), std::string("k.lock"), "k.session." + pid + ".tmp"}) {
        for (bool dangling : {false, true}) {
            SCOPED_TRACE(planted + (dangling ? " (dangling)" : ""));
            fs::remove_all(root_);
            fs::create_directories(dir());
            const fs::path victim = root_ / "victim";
            if (!dangling) std::ofstream(victim) << "precious";
            fs::create_symlink(victim, dir() / planted);
            LiveTrafficTracker t("proxy_1", std::string("k"));
            t.record_request("a.example", 1, 2);
            auto flushed = t.flush_to_disk();
            (void)t.rewrite_session_snapshot();
            if (dangling)
                EXPECT_FALSE(fs::exists(victim));
            else
                EXPECT_EQ(vespra::files::read_all(victim).value_or("<gone>"), "precious");
            // Refused rather than followed: every count is kept for the next flush.
            if (!flushed) {
                EXPECT_EQ(t.pending_domains().at("a.example").requests, 1u);
            }
        }
    }
}

// Each init replaces the tracker that get_traffic_tracker returns, but an earlier handle keeps its
// own tracker, which still reports "first" after the second init.
TEST(TrackerSlot, InitReplacesAndHandlesOutliveIt) {
    init_traffic_tracker("first", std::nullopt);
    auto first = get_traffic_tracker();
    ASSERT_TRUE(first);
    init_traffic_tracker("second", std::string("prof"));
    auto second = get_traffic_tracker();
    ASSERT_TRUE(second);
    EXPECT_EQ(first->proxy_id(), "first");
    EXPECT_EQ(second->key(), "prof");
}

}  // namespace

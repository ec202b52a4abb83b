#include "proxy_server/upstream/upstream_url.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <unistd.h>
#include <unordered_set>

#include "proxy_server/upstream/filters.hpp"

namespace {

using namespace vespra::proxy_server;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Composing

TEST(UpstreamUrl, ComposeTable) {
    using O = std::optional<std::string>;
    struct Case {
        const char* type;
        const char* host;
        std::uint16_t port;
        O user, pass;
        const char* want;
    };
    const Case cases[] = {
        {"SOCKS5", "10.0.0.2", 1080, {}, {}, "socks5://10.0.0.2:1080"},
        {"http", "proxy.example", 3128, "us@er", "pw", "http://us%40er:pw@proxy.example:3128"},
        {"http", "h", 1, "u", "p:a@ss w%rd~._-", "http://u:p%3Aa%40ss%20w%25rd~._-@h:1"},
        {"https", "h", 443, {}, "secret", "https://h:443"},  // a password alone is dropped
        {"socks5", "h", 0, "", {}, "socks5://@h:0"},         // an empty user name still writes "@"
        {"ss", "[::1]", 8388, "aes-128-gcm", "k", "ss://aes-128-gcm:k@[::1]:8388"},
        {"Whatever", "h", 65535, "\xC3\xA9", {}, "whatever://%C3%A9@h:65535"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(build_proxy_url(c.type, c.host, c.port, c.user, c.pass), c.want) << c.want;
}

TEST(UpstreamUrl, PercentDecodeUndoesEncode) {
    const std::string samples[] = {"p:a@ss w%rd", "\xC3\xA9\x01\xFF", "plain-._~", ""};
    for (const auto& s : samples) EXPECT_EQ(percent_decode(percent_encode(s)), s);
    EXPECT_EQ(percent_decode("%4a%4A%zz%4"), "JJ%zz%4");
}

// ---------------------------------------------------------------------------
// Reading

TEST(UpstreamUrl, ParseTable) {
    struct Case {
        const char* text;
        const char* error;  // null when it parses
        const char* scheme;
        const char* host;
        int port;  // -1: none written
        const char* user;
        const char* pass;  // null: none
    };
    const Case cases[] = {
        {"http://proxy.example:3128", nullptr, "http", "proxy.example", 3128, "", nullptr},
        {"HTTP://Proxy.Example:80", nullptr, "http", "proxy.example", 80, "", nullptr},  // usual port kept
        {"https://h:443", nullptr, "https", "h", 443, "", nullptr},
        {"http://h", nullptr, "http", "h", -1, "", nullptr},
        {"socks5://u%40x:p%3Aw%40@10.0.0.2:1080", nullptr, "socks5", "10.0.0.2", 1080, "u@x", "p:w@"},
        {"socks5://Host.Example:1080", nullptr, "socks5", "Host.Example", 1080, "", nullptr},  // opaque host
        {"socks5://user@h:1", nullptr, "socks5", "h", 1, "user", nullptr},
        {"socks5://user:@h:1", nullptr, "socks5", "h", 1, "user", nullptr},
        {"socks4://[::1]:1080", nullptr, "socks4", "[::1]", 1080, "", nullptr},
        {"http://[0:0:0:0:0:0:0:1]:8080", nullptr, "http", "[::1]", 8080, "", nullptr},
        {"ss://aes-256-gcm:pw@127.0.0.1:8388", nullptr, "ss", "127.0.0.1", 8388, "aes-256-gcm", "pw"},
        {"proxy:8080", nullptr, "proxy", "", -1, "", nullptr},  // a host name read as a scheme
        {"socks5://", nullptr, "socks5", "", -1, "", nullptr},
        {"http://0x7f.1:8080", nullptr, "http", "127.0.0.1", 8080, "", nullptr},
        {"  http://h:1/path?q#f \n", nullptr, "http", "h", 1, "", nullptr},
        {"http://a@b@h:1", nullptr, "http", "h", 1, "a@b", nullptr},  // the last "@" ends user information
        {"http://h:0080", nullptr, "http", "h", 80, "", nullptr},
        {"127.0.0.1:8080", "relative URL without a base"},
        {"direct", "relative URL without a base"},
        {"", "relative URL without a base"},
        {"//h:1", "relative URL without a base"},
        {"http://", "empty host"},
        {"http://:8080", "empty host"},
        {"socks5://:1080", "empty host"},
        {"http://user@", "empty host"},
        {"http://h:65536", "invalid port number"},
        {"http://h:8o", "invalid port number"},
        {"http://[::1", "invalid IPv6 address"},
        {"socks5://[zz]:1", "invalid IPv6 address"},
        {"http://256.1.1.1", "invalid IPv4 address"},
        {"http://h^:1", "invalid domain character"},
        {"socks5://h<:1", "invalid domain character"},
    };
    for (const auto& c : cases) {
        auto r = parse_upstream_url(c.text);
        if (c.error) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message, c.error) << c.text;
            continue;
        }
        ASSERT_TRUE(r) << c.text << ": " << r.error().message;
        EXPECT_EQ(r->scheme, c.scheme) << c.text;
        EXPECT_EQ(r->host, c.host) << c.text;
        EXPECT_EQ(r->port ? int(*r->port) : -1, c.port) << c.text;
        EXPECT_EQ(r->username, c.user) << c.text;
        EXPECT_EQ(r->password, c.pass ? std::optional<std::string>(c.pass) : std::nullopt) << c.text;
        EXPECT_EQ(r->text, c.text);
    }
}

TEST(UpstreamUrl, ConnectHostAndDefaults) {
    EXPECT_EQ(parse_upstream_url("socks5://[::1]:1")->connect_host(), "::1");
    EXPECT_EQ(parse_upstream_url("socks5://")->connect_host(), "127.0.0.1");
    EXPECT_EQ(parse_upstream_url("http://h")->port_or(8080), 8080);
    EXPECT_EQ(parse_upstream_url("http://h:80")->port_or(8080), 80);
    EXPECT_TRUE(is_direct(std::nullopt));
    EXPECT_TRUE(is_direct(std::string("DIRECT")));
    EXPECT_FALSE(is_direct(std::string("direct")));
    EXPECT_FALSE(is_direct(std::string("DIRECT ")));
}

// ---------------------------------------------------------------------------
// Bypass rules

TEST(Bypass, RuleTable) {
    struct Case {
        std::vector<std::string> rules;
        const char* host;
        bool bypass;
    };
    const std::vector<Case> cases = {
        {{}, "anything", false},
        {{"shop.example"}, "a.shop.example", true},
        {{"shop.example"}, "shop.example.other.example", true},
        {{"shop.example"}, "shopxexample", true},  // the dot matches any character
        {{"shop.example"}, "shop.exampl", false},
        {{"^shop\\.example$"}, "shop.example", true},
        {{"^shop\\.example$"}, "a.shop.example", false},
        {{"Shop.example"}, "shop.example", false},  // case-sensitive
        {{"(?i)Shop.example"}, "SHOP.EXAMPLE", true},
        {{"*.shop.example"}, "a.shop.example", false},  // not a pattern: exact text only
        {{"*.shop.example"}, "shop.example", false},
        {{"*.shop.example"}, "*.shop.example", true},
        {{""}, "any.host", true},  // the empty pattern matches everywhere
        {{"10.0.0.1"}, "10.0.0.12", true},
        {{"^10\\.0\\.0\\.\\d+$"}, "10.0.0.77", true},
        {{"\\bintra\\b"}, "a.intra.example", true},
        {{"\\bintra\\b"}, "intranet.example", false},
        {{"(a)\\1"}, "aa", false},  // back-references are refused: exact rule
        {{"(a)\\1"}, "(a)\\1", true},
        {{"x(?=y)"}, "xy", false},  // so is look-ahead
        {{"no.match", "^local"}, "localhost", true},  // later rules are tried
        {{"a{1001}"}, "a{1001}", true},  // counted repetition over the engine's limit
        {{"host"}, "HOST", false},
        {{"ends$"}, "x.ends\n", false},  // the host is taken as given, line feeds included
    };
    for (const auto& c : cases) {
        auto m = BypassMatcher::create(c.rules);
        EXPECT_EQ(m->should_bypass(c.host), c.bypass) << (c.rules.empty() ? "<none>" : c.rules[0]) << " vs "
                                                       << c.host;
    }
}

TEST(Bypass, NestingAndSizeLimits) {
    auto nested = [](int depth) { return std::string(depth, '(') + "a" + std::string(depth, ')'); };
    EXPECT_TRUE(BypassMatcher::create({nested(50)})->should_bypass("xay"));
    EXPECT_FALSE(BypassMatcher::create({nested(51)})->should_bypass("xay"));
    EXPECT_TRUE(BypassMatcher::create({nested(51)})->should_bypass(nested(51)));
    // Parentheses inside a class or escaped do not nest.
    EXPECT_TRUE(BypassMatcher::create({"[(((((((((((((((((((((((((((((((((((((((((((((((((((((((]" +
                                       std::string("\\(")})
                    ->should_bypass("x(("));
    // A pattern whose compiled program exceeds the budget is an exact rule;
    // a smaller one of the same kind is a pattern.
    EXPECT_TRUE(BypassMatcher::create({"\\pL{10}"})->should_bypass("abcdefghij"));
    std::string huge = "\\pL{1000}";
    EXPECT_FALSE(BypassMatcher::create({huge})->should_bypass(std::string(1000, 'a')));
    EXPECT_TRUE(BypassMatcher::create({huge})->should_bypass(huge));
}

TEST(Bypass, SharedAcrossThreads) {
    auto m = BypassMatcher::create({"^api\\.", "\\.internal$", "*.x"});
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                bool want = (i % 3 == 0);
                std::string host = want ? "api.h" + std::to_string(t) : "www.h" + std::to_string(i);
                if (m->should_bypass(host) != want) ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---------------------------------------------------------------------------
// Blocklist

class BlocklistFile : public ::testing::Test {
protected:
    fs::path write(const std::string& content) {
        path_ = fs::temp_directory_path() / ("vespra_blocklist_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::ofstream(path_, std::ios::binary) << content;
        return path_;
    }
    void TearDown() override {
        if (!path_.empty()) fs::remove(path_);
    }
    fs::path path_;
};

TEST_F(BlocklistFile, ReadsLinesCommentsAndWhiteSpace) {
    auto m = BlocklistMatcher::from_file(write("#comment\n\n   Ads.Example  \n0.0.0.0 tracker.example"));
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)->size(), 2u);
    EXPECT_TRUE((*m)->is_blocked("ads.example"));
    EXPECT_TRUE((*m)->is_blocked("0.0.0.0 tracker.example"));
    EXPECT_FALSE((*m)->is_blocked("tracker.example"));  // no hosts-file reading

    auto n = BlocklistMatcher::from_file(write("  #kept\n\xE3\x80\x80wide.example\xC2\xA0\r\nx # y\n"));
    ASSERT_TRUE(n);
    EXPECT_EQ((*n)->size(), 3u);
    EXPECT_TRUE((*n)->is_blocked("#kept"));         // "#" only starts a comment in the first column
    EXPECT_TRUE((*n)->is_blocked("wide.example"));  // Unicode white space trimmed
    EXPECT_TRUE((*n)->is_blocked("x # y"));
}

TEST_F(BlocklistFile, CarriageReturnsAndLineFeedsGiveTheSameEntries) {
    auto lf = BlocklistMatcher::from_file(write("a.example\nb.example\n"));
    auto crlf = BlocklistMatcher::from_file(write("a.example\r\nb.example\r\n"));
    ASSERT_TRUE(lf && crlf);
    EXPECT_EQ((*lf)->size(), 2u);
    EXPECT_EQ((*crlf)->size(), 2u);
    EXPECT_TRUE((*crlf)->is_blocked("b.example"));
}

TEST_F(BlocklistFile, Errors) {
    auto missing = BlocklistMatcher::from_file("/nonexistent/vespra/blocklist.txt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    auto bad = BlocklistMatcher::from_file(write("ok.example\n\xFF\xFE\n"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "stream did not contain valid UTF-8");
}

TEST(Blocklist, MatchTable) {
    fs::path p = fs::temp_directory_path() / ("vespra_bl_table_" + std::to_string(::getpid()));
    std::ofstream(p) << "shop.example\nTLD\n\xC3\x89T\xC3\x89.example\n";
    auto m = BlocklistMatcher::from_file(p.string());
    fs::remove(p);
    ASSERT_TRUE(m);
    struct Case {
        const char* host;
        bool blocked;
    };
    const Case cases[] = {
        {"shop.example", true},      {"A.Shop.EXAMPLE", true}, {"a.b.shop.example", true},
        {"noshop.example", false},   {"shop.example.", false},  // trailing dot kept
        {"example", false},          {"anything.tld", true},    // a lone top-level label blocks all below it
        {"été.example", true},       {"x.ÉTÉ.EXAMPLE", true},   {"", false},
        {".shop.example", true},
    };
    for (const auto& c : cases) EXPECT_EQ((*m)->is_blocked(c.host), c.blocked) << c.host;
    EXPECT_FALSE(BlocklistMatcher::create()->is_blocked("shop.example"));
}

// The matcher against a naive reference on random names.
TEST(Blocklist, AgreesWithNaiveSuffixWalk) {
    std::mt19937 rng(7);
    const char alphabet[] = "abAB.";
    auto random_name = [&](int max) {
        std::string s;
        int n = 1 + static_cast<int>(rng() % static_cast<unsigned>(max));
        for (int i = 0; i < n; ++i) s.push_back(alphabet[rng() % 5]);
        return s;
    };
    std::unordered_set<std::string> entries;
    std::string file;
    for (int i = 0; i < 40; ++i) {
        std::string e = random_name(4);
        for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        entries.insert(e);
        file += e + "\n";
    }
    fs::path p = fs::temp_directory_path() / ("vespra_bl_diff_" + std::to_string(::getpid()));
    std::ofstream(p) << file;
    auto m = BlocklistMatcher::from_file(p.string());
    fs::remove(p);
    ASSERT_TRUE(m);
    for (int i = 0; i < 5000; ++i) {
        std::string host = random_name(9);
        std::string lower = host;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        bool want = entries.contains(lower);
        for (std::size_t k = 0; k < lower.size() && !want; ++k)
            if (lower[k] == '.') want = entries.contains(lower.substr(k + 1));
        ASSERT_EQ((*m)->is_blocked(host), want) << host;
    }
}

}  // namespace

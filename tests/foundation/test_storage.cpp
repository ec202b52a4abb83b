/*
 * Tests the stored worker records, proxy configurations and VPN worker configurations kept as
 * pretty-printed JSON files, together with the cache directory chosen from environment variables.
 * StoreTest takes root_ from TempCacheDir, and every saved record is expected under root_ /
 * proxy_workers, where the tests inspect file names, modes and contents directly. The write helper
 * plants raw files there so the readers can be tested on hand-made text, and a concurrency test
 * checks that two writers of one record keep each other's fields.
 */
#include "proxy_storage/proxy_storage.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "app_dirs/app_dirs.hpp"
#include "common/files.hpp"
#include "support/temp_cache_dir.hpp"
#include "vpn_worker_storage/vpn_worker_storage.hpp"

namespace {

namespace fs = std::filesystem;
using vespra::proxy_storage::ProxyConfig;

class StoreTest : public vespra::testing::TempCacheDir {
protected:
    // Writes the text verbatim, bypassing the storage code, so the readers can be tested on any
    // input.
    void write(const std::string& name, const std::string& text) {
        fs::create_directories(root_ / "proxy_workers");
        std::ofstream(root_ / "proxy_workers" / name) << text;
    }
};

// cache_dir prefers VESPRABROWSER_CACHE_DIR and otherwise uses the cache folder under
// VESPRABROWSER_DATA_ROOT. An empty cache override is taken as is, while a value that is not valid
// Unicode counts as unset.
TEST(AppDirs, OverridesInOrder) {
    ::setenv("VESPRABROWSER_CACHE_DIR", "/tmp/x", 1);
    ::setenv("VESPRABROWSER_DATA_ROOT", "/tmp/y", 1);
    EXPECT_EQ(vespra::app_dirs::cache_dir(), fs::path("/tmp/x"));
    ::unsetenv("VESPRABROWSER_CACHE_DIR");
    EXPECT_EQ(vespra::app_dirs::cache_dir(), fs::path("/tmp/y/cache"));
    ::setenv("VESPRABROWSER_CACHE_DIR", "", 1);
    EXPECT_EQ(vespra::app_dirs::cache_dir(), fs::path(""));
    ::setenv("VESPRABROWSER_CACHE_DIR", "/tmp/\xff\xfe", 1);  // not Unicode: counts as unset
    EXPECT_EQ(vespra::app_dirs::cache_dir(), fs::path("/tmp/y/cache"));
    ::unsetenv("VESPRABROWSER_CACHE_DIR");
    ::setenv("VESPRABROWSER_DATA_ROOT", "", 1);  // empty: ignored
    // This only checks that an empty data root does not yield the relative path cache; the actual
    // fallback is left unchecked.
    EXPECT_NE(vespra::app_dirs::cache_dir(), fs::path("cache"));
    ::unsetenv("VESPRABROWSER_DATA_ROOT");
}

// The output must match byte for byte: two-space indent, fields in a fixed order, unset optional
// fields written as null and an empty list as [] on the same line.
TEST_F(StoreTest, PrettyFormatIsExact) {
    ProxyConfig c;
    c.id = "proxy_1_2";
    c.upstream_url = "DIRECT";
    c.local_port = 8080;
    c.pid = 42;
    EXPECT_EQ(vespra::proxy_storage::to_pretty_json(c),
              "{\n"
              "  \"id\": \"proxy_1_2\",\n"
              "  \"upstream_url\": \"DIRECT\",\n"
              "  \"local_port\": 8080,\n"
              "  \"ignore_proxy_certificate\": null,\n"
              "  \"local_url\": null,\n"
              "  \"pid\": 42,\n"
              "  \"profile_id\": null,\n"
              "  \"bypass_rules\": [],\n"
              "  \"blocklist_file\": null\n"
              "}");
    // A non-empty list is spread one item per line at four spaces; non-ASCII bytes stay unescaped
    // while the embedded quote is escaped.
    c.bypass_rules = {"a.example", "\xc3\xa9t\xc3\xa9\"q"};
    c.ignore_proxy_certificate = true;
    EXPECT_EQ(vespra::proxy_storage::to_pretty_json(c),
              "{\n"
              "  \"id\": \"proxy_1_2\",\n"
              "  \"upstream_url\": \"DIRECT\",\n"
              "  \"local_port\": 8080,\n"
              "  \"ignore_proxy_certificate\": true,\n"
              "  \"local_url\": null,\n"
              "  \"pid\": 42,\n"
              "  \"profile_id\": null,\n"
              "  \"bypass_rules\": [\n"
              "    \"a.example\",\n"
              "    \"\xc3\xa9t\xc3\xa9\\\"q\"\n"
              "  ],\n"
              "  \"blocklist_file\": null\n"
              "}");
}

// Saving creates proxy_workers, gives the file mode 0600, and the record read back compares equal
// to what was saved.
TEST_F(StoreTest, SaveCreatesDirectoryWith0600AndRoundTrips) {
    ProxyConfig c{.id = "a", .upstream_url = "socks5://u:p@h:1"};
    c.profile_id = "prof";
    c.bypass_rules = {"x"};
    ASSERT_TRUE(vespra::proxy_storage::save_proxy_config(c));
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "proxy_workers" / "a.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(vespra::proxy_storage::get_proxy_config("a"), c);
    // Saving over a file with wider bits narrows them.
    ::chmod((root_ / "proxy_workers" / "a.json").c_str(), 0644);
    ASSERT_TRUE(vespra::proxy_storage::save_proxy_config(c));
    ASSERT_EQ(::stat((root_ / "proxy_workers" / "a.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// update must fail for an absent record without creating even the directory, and succeed once the
// record exists.
TEST_F(StoreTest, UpdateNeverCreates) {
    ProxyConfig c{.id = "a", .upstream_url = "DIRECT"};
    EXPECT_FALSE(vespra::proxy_storage::update_proxy_config(c));
    EXPECT_FALSE(fs::exists(root_ / "proxy_workers"));
    ASSERT_TRUE(vespra::proxy_storage::save_proxy_config(c));
    c.local_port = 1;
    EXPECT_TRUE(vespra::proxy_storage::update_proxy_config(c));
    EXPECT_EQ(vespra::proxy_storage::get_proxy_config("a")->local_port, 1);
}

// The launcher writes a record's pid while its worker writes the port and
// URL: each change applies to the record as stored, never to a stale copy.
TEST_F(StoreTest, TwoWritersOfOneRecordKeepEachOthersFields) {
    using vespra::proxy_storage::modify_proxy_config;
    // Modifying an absent record fails and creates no file.
    EXPECT_FALSE(modify_proxy_config("absent", [](ProxyConfig& c) { c.pid = 1; }));
    EXPECT_FALSE(fs::exists(root_ / "proxy_workers" / "absent.json"));
    constexpr int RECORDS = 40;
    for (int i = 0; i < RECORDS; ++i)
        ASSERT_TRUE(vespra::proxy_storage::save_proxy_config(ProxyConfig{.id = "r" + std::to_string(i), .upstream_url = "DIRECT"}));
    // Two threads each modify all 40 records, one setting pid and the other the port and URL; both
    // fields survive only if each modify reads the stored record and writes it back with no other
    // modify in between.
    std::thread launcher([] {
        for (int i = 0; i < RECORDS; ++i)
            ASSERT_TRUE(modify_proxy_config("r" + std::to_string(i), [i](ProxyConfig& c) { c.pid = 1000 + i; }));
    });
    std::thread worker([] {
        for (int i = 0; i < RECORDS; ++i)
            ASSERT_TRUE(modify_proxy_config("r" + std::to_string(i), [i](ProxyConfig& c) {
                c.local_port = 2000 + i;
                c.local_url = "http://127.0.0.1:" + std::to_string(2000 + i);
            }));
    });
    launcher.join();
    worker.join();
    for (int i = 0; i < RECORDS; ++i) {
        auto c = vespra::proxy_storage::get_proxy_config("r" + std::to_string(i));
        ASSERT_TRUE(c);
        EXPECT_EQ(c->pid, 1000u + i);
        EXPECT_EQ(c->local_port, 2000 + i);
        EXPECT_EQ(c->local_url, "http://127.0.0.1:" + std::to_string(2000 + i));
    }
}

// Extra fields are ignored, but types and ranges are enforced: local_port up to 65535, no negative
// pid, and 4294967296, one past the 32-bit unsigned range, fails. Lists must hold strings and may
// not be null, local_url must be a string, ignore_proxy_certificate a boolean; duplicates, a
// missing id or upstream_url, trailing or cut-off text and a non-object all fail.
TEST_F(StoreTest, StrictReading) {
    struct Case {
        const char* text;
        bool readable;
    };
    const Case cases[] = {
        {R"({"id":"a","upstream_url":"DIRECT"})", true},
        {R"( {"id":"a","upstream_url":"DIRECT","color":"red"} )", true},
        {R"({"id":"a","upstream_url":"DIRECT","local_port":65535})", true},
        {R"({"id":"a","upstream_url":"DIRECT","local_port":70000})", false},
        {R"({"id":"a","upstream_url":"DIRECT","pid":-1})", false},
        {R"({"id":"a","upstream_url":"DIRECT","pid":4294967296})", false},
        {R"({"id":"a","upstream_url":"DIRECT","bypass_rules":null})", false},
        {R"({"id":"a","upstream_url":"DIRECT","bypass_rules":[1]})", false},
        {R"({"id":"a","upstream_url":"DIRECT","local_url":5})", false},
        {R"({"id":"a","upstream_url":"DIRECT","ignore_proxy_certificate":"yes"})", false},
        {R"({"id":"a","id":"b","upstream_url":"DIRECT"})", false},
        {R"({"id":"a"})", false},
        {R"({"upstream_url":"DIRECT"})", false},
        {R"({"id":"a","upstream_url":"DIRECT"} {})", false},
        {R"({"id":"a","upstream_url":"DIR)", false},
        {R"([])", false},
    };
    for (const auto& c : cases) {
        write("a.json", c.text);
        EXPECT_EQ(vespra::proxy_storage::get_proxy_config("a").has_value(), c.readable) << c.text;
    }
    write("a.json", R"({"id":"a","upstream_url":"DIRECT"})");
    auto minimal = vespra::proxy_storage::get_proxy_config("a");
    ASSERT_TRUE(minimal);
    // Fields absent from the file take the values of a default ProxyConfig.
    EXPECT_EQ(*minimal, (ProxyConfig{.id = "a", .upstream_url = "DIRECT"}));
    // parse_proxy_config must report exactly these messages for a missing and for a duplicated
    // field.
    auto missing = vespra::proxy_storage::parse_proxy_config(R"({"id":"a"})");
    EXPECT_EQ(missing.error().message, "missing field `upstream_url`");
    auto dup = vespra::proxy_storage::parse_proxy_config(R"({"id":"a","id":"a","upstream_url":"x"})");
    EXPECT_EQ(dup.error().message, "duplicate field `id`");
}

// Ids that could leave proxy_workers, a parent reference, a slash or an embedded NUL, are refused
// by every operation, so victim.json one level up stays untouched; deleting an unknown id also
// fails.
TEST_F(StoreTest, IdRuleProtectsTheDirectory) {
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "victim.json") << R"({"id":"v","upstream_url":"DIRECT"})";
    EXPECT_FALSE(vespra::proxy_storage::get_proxy_config("../victim").has_value());
    EXPECT_FALSE(vespra::proxy_storage::delete_proxy_config("../victim"));
    EXPECT_TRUE(fs::exists(root_ / "victim.json"));
    EXPECT_FALSE(vespra::proxy_storage::save_proxy_config(ProxyConfig{.id = "a/b", .upstream_url = "DIRECT"}));
    // The length argument keeps the NUL inside the id; without it the string would end after a.
    EXPECT_FALSE(vespra::proxy_storage::save_proxy_config(
        ProxyConfig{.id = std::string("a\0b", 3), .upstream_url = "DIRECT"}));
    EXPECT_FALSE(vespra::proxy_storage::update_proxy_config(ProxyConfig{.id = "../victim", .upstream_url = "X"}));
    EXPECT_FALSE(vespra::proxy_storage::delete_proxy_config("unknown"));
}

// Listing with no directory gives an empty list. Only names ending in lowercase .json with
// something before the dot that parse as proxy records are listed, even when ids repeat, and the
// VPN worker file saved beside them is not listed.
TEST_F(StoreTest, ListingSkipsForeignFiles) {
    EXPECT_TRUE(vespra::proxy_storage::list_proxy_configs().empty());  // no directory
    const std::string body = R"({"id":"same","upstream_url":"DIRECT"})";
    write("one.json", body);
    write("two.json", body);  // same id inside: both listed
    write("notes.txt", body);
    write(".json", body);
    write("x.JSON", body);
    write("broken.json", "{");
    ASSERT_TRUE(vespra::vpn_worker_storage::save_vpn_worker_config(
        {.id = "w", .vpn_id = "v", .vpn_type = "wireguard", .config_file_path = "/x"}));
    auto list = vespra::proxy_storage::list_proxy_configs();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "same");
    EXPECT_EQ(list[1].id, "same");
}

// Ids must differ between calls, start with proxy_, carry the current time in seconds up to the
// next underscore, and pass is_valid_id. For proxy_123_x, substr from 6, the length of proxy_, to
// that underscore yields 123.
TEST_F(StoreTest, GeneratedIdsFollowTheRule) {
    auto a = vespra::proxy_storage::generate_proxy_id();
    auto b = vespra::proxy_storage::generate_proxy_id();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind("proxy_", 0), 0u);
    auto secs = std::stoull(a.substr(6, a.find('_', 6) - 6));
    EXPECT_NEAR(static_cast<double>(secs), static_cast<double>(::time(nullptr)), 5.0);
    EXPECT_TRUE(vespra::proxy_storage::is_valid_id(a));
}

// VPN worker records print in their own fixed order with unset fields as null and are saved in
// proxy_workers as vpn_worker_ plus the id plus .json. The path-based calls create missing
// directories, a file lacking config_file_path is refused, and ids that could leave the directory
// fail.
TEST_F(StoreTest, VpnWorkerRecords) {
    using vespra::vpn_worker_storage::VpnWorkerConfig;
    VpnWorkerConfig v{.id = "w1", .vpn_id = "vpn", .vpn_type = "wireguard", .config_file_path = "/etc/wg.conf"};
    v.pid = 77;
    EXPECT_EQ(vespra::vpn_worker_storage::to_pretty_json(v),
              "{\n"
              "  \"id\": \"w1\",\n"
              "  \"vpn_id\": \"vpn\",\n"
              "  \"vpn_type\": \"wireguard\",\n"
              "  \"config_file_path\": \"/etc/wg.conf\",\n"
              "  \"local_port\": null,\n"
              "  \"local_url\": null,\n"
              "  \"pid\": 77\n"
              "}");
    ASSERT_TRUE(vespra::vpn_worker_storage::save_vpn_worker_config(v));
    EXPECT_TRUE(fs::exists(root_ / "proxy_workers" / "vpn_worker_w1.json"));
    EXPECT_EQ(vespra::vpn_worker_storage::get_vpn_worker_config("w1"), v);

    auto nested = root_ / "deep" / "er" / "w.json";
    ASSERT_TRUE(vespra::vpn_worker_storage::save_vpn_worker_config_to_path(v, nested));
    EXPECT_EQ(vespra::vpn_worker_storage::get_vpn_worker_config_from_path(nested), v);

    std::ofstream(nested) << R"({"id":"w1","vpn_id":"v","vpn_type":"wireguard"})";
    EXPECT_FALSE(vespra::vpn_worker_storage::get_vpn_worker_config_from_path(nested));
    EXPECT_FALSE(vespra::vpn_worker_storage::get_vpn_worker_config("../x"));
    EXPECT_FALSE(vespra::vpn_worker_storage::save_vpn_worker_config({.id = "a/b"}));
}

}  // namespace

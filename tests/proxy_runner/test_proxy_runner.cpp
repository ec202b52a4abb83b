#include "proxy_runner/proxy_runner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using vespra::proxy_runner::find_sidecar_executable_from;

class SidecarTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("vespra_sidecar_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        bin_ = root_ / "a" / "b" / "bin";
        fs::create_directories(bin_);
        ::unsetenv("TARGET");
    }
    void TearDown() override {
        fs::remove_all(root_);
        ::unsetenv("TARGET");
    }
    static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
    fs::path root_, bin_;
};

TEST_F(SidecarTest, OwnNameIsReturnedWithoutSearching) {
    for (const char* name : {"vespra-proxy", "vespra-proxy.exe"}) {
        auto found = find_sidecar_executable_from(bin_ / name, "vespra-proxy");
        ASSERT_TRUE(found) << found.error().message;
        EXPECT_EQ(*found, bin_ / name);
    }
}

TEST_F(SidecarTest, SuffixedNameFindsItselfByPrefix) {
    touch(bin_ / "vespra-proxy-linux");
    auto found = find_sidecar_executable_from(bin_ / "vespra-proxy-linux", "vespra-proxy");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, bin_ / "vespra-proxy-linux");
}

TEST_F(SidecarTest, ExactNamesBeforePrefixScanAndTargetSuffix) {
    fs::create_directories(root_ / "a" / "b" / "binaries");
    touch(root_ / "a" / "b" / "binaries" / "vespra-proxy-x86_64-unknown-linux-gnu");
    ::setenv("TARGET", "x86_64-unknown-linux-gnu", 1);
    // A directory with the exact name in an earlier candidate wins, file or not.
    fs::create_directories(root_ / "a" / "vespra-proxy");
    auto found = find_sidecar_executable_from(bin_ / "app", "vespra-proxy");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, root_ / "a" / "vespra-proxy");
    fs::remove(root_ / "a" / "vespra-proxy");
    found = find_sidecar_executable_from(bin_ / "app", "vespra-proxy");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, root_ / "a" / "b" / "binaries" / "vespra-proxy-x86_64-unknown-linux-gnu");
}

TEST_F(SidecarTest, NothingFoundListsCandidatesInOrder) {
    auto found = find_sidecar_executable_from(bin_ / "app", "vespra-proxy");
    ASSERT_FALSE(found);
    const fs::path b = root_ / "a" / "b", a = root_ / "a";
    EXPECT_EQ(found.error().message, "Failed to locate 'vespra-proxy' executable. Searched in: " + bin_.string() +
                                         ", " + b.string() + ", " + a.string() + ", " + (bin_ / "binaries").string() +
                                         ", " + (b / "binaries").string() + ", " + (a / "binaries").string());
    // A directory under the prefix is not a file and is skipped by the scan.
    fs::create_directories(bin_ / "vespra-proxy-dir");
    EXPECT_FALSE(find_sidecar_executable_from(bin_ / "app", "vespra-proxy"));
}

TEST_F(SidecarTest, CandidatesAreDeduplicatedNearTheRoot) {
    auto found = find_sidecar_executable_from("/app", "vespra-proxy-none");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message,
              "Failed to locate 'vespra-proxy-none' executable. Searched in: /, /binaries");
}

TEST(BypassRulesOption, OnlyArraysOfStrings) {
    using vespra::proxy_runner::parse_bypass_rules;
    EXPECT_EQ(parse_bypass_rules(R"( [ "a" , "b" ] )"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(parse_bypass_rules("[]").empty());
    for (const char* bad : {"[1]", R"(["a",null])", R"({"a":"b"})", R"("a")", "[", R"(["a"] x)", ""})
        EXPECT_TRUE(parse_bypass_rules(bad).empty()) << bad;
}

TEST(WorkerIdentity, OnlyOurWorkerMatches) {
    EXPECT_FALSE(vespra::proxy_runner::is_worker_process(static_cast<std::uint32_t>(::getpid()), "x"));
    EXPECT_FALSE(vespra::proxy_runner::is_worker_process(0x7ffffff0u, "x"));
}

}  // namespace

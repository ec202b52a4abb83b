#include "common/json_strict.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/result.hpp"

#include <filesystem>
#include <sys/stat.h>

namespace {

using vespra::json::parse_strict;

TEST(StrictJson, RejectsDuplicatesAndTrailingGarbage) {
    struct Case {
        const char* text;
        bool ok;
        const char* needle;
    };
    const Case cases[] = {
        {R"({"a":1})", true, ""},
        {"  \n{\"a\":1}\n\t ", true, ""},
        {R"({"a":1,"a":2})", false, "duplicate field `a`"},
        {R"({"x":{"a":1,"a":2}})", false, "duplicate field `a`"},
        {R"([{"a":1},{"a":2}])", true, ""},
        {R"({"a":{"b":1},"b":2})", true, ""},
        {R"({"a":1} x)", false, ""},
        {R"({"a":1)", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        auto r = parse_strict(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        if (!c.ok && *c.needle) {
            EXPECT_NE(r.error().message.find(c.needle), std::string::npos) << r.error().message;
        }
    }
}

TEST(StrictJson, UnsignedFieldsRejectNegativeFractionalAndOutOfRange) {
    auto doc = parse_strict(R"({"ok":5,"neg":-1,"frac":1.5,"big":70000,"str":"5","null":null})");
    ASSERT_TRUE(doc);
    vespra::json::Fields f(*doc);
    EXPECT_EQ(f.u64("ok"), 5u);
    EXPECT_THROW(f.u64("neg"), vespra::json::FieldError);
    EXPECT_THROW(f.u64("frac"), vespra::json::FieldError);
    EXPECT_THROW(f.u64("big", 65535), vespra::json::FieldError);
    EXPECT_THROW(f.u64("str"), vespra::json::FieldError);
    EXPECT_THROW(f.u64("missing"), vespra::json::FieldError);
    EXPECT_FALSE(f.opt_u64("null").has_value());
    EXPECT_THROW(f.u64_or("null", 0), vespra::json::FieldError);
    EXPECT_EQ(f.u64_or("missing", 7), 7u);
}

TEST(AtomicWrite, ReplacesContentWithExactModeAndLeavesNoTemporary) {
    auto dir = std::filesystem::temp_directory_path() / ("vespra_files_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto path = dir / "r.json";
    ASSERT_TRUE(vespra::files::write_atomic(path, "old", 0644, true));
    ASSERT_TRUE(vespra::files::write_atomic(path, "new content", 0600, true));
    EXPECT_EQ(*vespra::files::read_all(path), "new content");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1);
    auto missing = vespra::files::write_atomic(dir / "no" / "such" / "x", "x", 0600, true);
    EXPECT_FALSE(missing);
    std::filesystem::remove_all(dir);
}

}  // namespace

#include "common/logging.hpp"
#include "common/panic.hpp"

namespace {

TEST(FatalErrorHook, ReportsDetailsLocationAndStaticMessage) {
    ::setenv("VESPRA_LOG_STYLE", "never", 1);
    vespra::log::init_from_env();
    testing::internal::CaptureStderr();
    int line = 0;
    try {
        line = __LINE__ + 1;
        vespra::panic("invariant broken");
    } catch (...) {
        vespra::report_panic(std::current_exception());
    }
    try {
        vespra::panic_with(std::string("formatted ") + "text");
    } catch (...) {
        vespra::report_panic(std::current_exception());
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR vespra_proxy] PANIC in proxy worker: "), std::string::npos) << err;
    EXPECT_NE(err.find("invariant broken"), std::string::npos);
    EXPECT_NE(err.find("ERROR vespra_proxy] Location: "), std::string::npos);
    EXPECT_NE(err.find("test_common.cpp:" + std::to_string(line) + ":"), std::string::npos) << err;
    EXPECT_NE(err.find("ERROR vespra_proxy] Message: invariant broken\n"), std::string::npos);
    EXPECT_EQ(err.find("Message: formatted text"), std::string::npos);  // not a static text
}

TEST(Logging, ContinuationLinesAreIndented) {
    ::setenv("VESPRA_LOG_STYLE", "never", 1);
    vespra::log::init_from_env();
    testing::internal::CaptureStderr();
    vespra::log::get("vespra_test")->info("first\nsecond");
    vespra::log::get("vespra_test")->debug("hidden at the default level");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("INFO  vespra_test] first\n    second\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("hidden"), std::string::npos);
    ::setenv("SPDLOG_LEVEL", "debug,vespra_test=debug", 1);
    vespra::log::init_from_env();
    testing::internal::CaptureStderr();
    vespra::log::get("vespra_test")->debug("shown by the directive");
    vespra::log::get("vespra_other")->debug("global debug is replaced by info");
    err = testing::internal::GetCapturedStderr();
    ::unsetenv("SPDLOG_LEVEL");
    vespra::log::init_from_env();
    EXPECT_NE(err.find("DEBUG vespra_test] shown by the directive"), std::string::npos) << err;
    EXPECT_EQ(err.find("global debug"), std::string::npos);
}

}  // namespace

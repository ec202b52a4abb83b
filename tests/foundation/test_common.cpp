/*
 * Checks the shared foundation helpers: strict JSON parsing and typed field reads, atomic file
 * replacement in one piece and through a streaming callback, the panic report and the log line
 * format, and the white space, ASCII case and UTF-8 text helpers. Tests compare returned values,
 * files left in a per-process temporary directory, or standard error captured by the test
 * framework. The logging tests change environment variables and call log::init_from_env again, so
 * the level directive is unset and the logger re-initialised before that test ends.
 */
#include "common/json_strict.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/result.hpp"

#include <filesystem>
#include <sys/stat.h>

namespace {

using vespra::json::parse_strict;

// Duplicate keys are refused within any one object, however deep, while the same key in two
// different objects is accepted. Surrounding white space is allowed, but trailing text, a cut-off
// object and empty input are refused.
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
        // Only cases that name a needle also check the wording of the error.
        if (!c.ok && *c.needle) {
            EXPECT_NE(r.error().message.find(c.needle), std::string::npos) << r.error().message;
        }
    }
}

// Fields throws FieldError instead of returning a bad value: u64 refuses negative, fractional,
// string and missing members, and with a second argument anything above it, so 70000 fails against
// 65535.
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
    // opt_u64 treats null as absent, but u64_or falls back to its default only for a missing
    // member, so an explicit null throws.
    EXPECT_FALSE(f.opt_u64("null").has_value());
    EXPECT_THROW(f.u64_or("null", 0), vespra::json::FieldError);
    EXPECT_EQ(f.u64_or("missing", 7), 7u);
}

// The second write must replace the content and set exactly 0600 over the earlier 0644, and
// counting every directory entry shows that no temporary is left under any name.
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
    // A missing parent directory is reported as a failure rather than created.
    auto missing = vespra::files::write_atomic(dir / "no" / "such" / "x", "x", 0600, true);
    EXPECT_FALSE(missing);
    std::filesystem::remove_all(dir);
}

// The streamed form with a fixed temporary name (the statistics file's):
// a writer that gives up half-way leaves the old file whole and no
// temporary behind, and a link planted under the temporary name is removed,
// never written through.
TEST(AtomicWrite, StreamedWriterFailsCleanlyAndNeverFollowsAPlantedLink) {
    namespace fs = std::filesystem;
    using vespra::files::AtomicSink;
    auto dir = fs::temp_directory_path() / ("vespra_stream_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto path = dir / "k.json";
    // A fixed temporary name lets the test check for it afterwards and plant a link at exactly
    // that path.
    const vespra::files::AtomicOptions options{.sync = vespra::files::Sync::data, .temp = dir / "k.json.tmp"};
    ASSERT_TRUE(vespra::files::write_atomic(path, "old", 0644, false));

    auto gave_up = vespra::files::write_atomic_streamed(path, options, [](AtomicSink& sink) {
        sink.write("half of the new");
        return false;
    });
    EXPECT_FALSE(gave_up);
    EXPECT_EQ(vespra::files::read_all(path).value_or(""), "old");
    EXPECT_FALSE(fs::exists(dir / "k.json.tmp"));

    const auto victim = dir / "victim";
    ASSERT_TRUE(vespra::files::write_atomic(victim, "precious", 0644, false));
    // Writing through this link would overwrite victim instead of producing the new file.
    fs::create_symlink(victim, dir / "k.json.tmp");
    auto written = vespra::files::write_atomic_streamed(path, options, [](AtomicSink& sink) {
        return sink.write("new ") && sink.write("content");
    });
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(vespra::files::read_all(path).value_or(""), "new content");
    EXPECT_EQ(vespra::files::read_all(victim).value_or(""), "precious");
    // symlink_status inspects the link itself; plain exists would follow it to victim and report
    // true.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "k.json.tmp")));
    fs::remove_all(dir);
}

// parse_strict runs on the same reader as the statistics file: numbers keep
// the kinds the record readers test (unsigned, negative, fractional), and
// what no number can hold, or nesting beyond the limit, is refused.
TEST(StrictJson, NumberKindsAndLimits) {
    // Numbers keep their kind: the largest 64-bit unsigned value stays unsigned, -5 and -0 stay
    // integers, and an exponent or an integer too large for 64 bits becomes a float.
    auto doc = parse_strict(R"({"u":18446744073709551615,"i":-5,"z":-0,"f":1.5e2,"big":123456789012345678901})");
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_TRUE((*doc)["u"].is_number_unsigned());
    EXPECT_EQ((*doc)["u"].get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_EQ((*doc)["i"].get<std::int64_t>(), -5);
    EXPECT_TRUE((*doc)["z"].is_number_integer());
    EXPECT_TRUE((*doc)["f"].is_number_float());
    EXPECT_TRUE((*doc)["big"].is_number_float());
    // Refused as well: a number that no double can hold, a string with a byte that is not UTF-8,
    // and an escaped unpaired surrogate.
    EXPECT_FALSE(parse_strict(R"({"x":1e400})"));
    EXPECT_FALSE(parse_strict("{\"s\":\"\xff\"}"));
    EXPECT_FALSE(parse_strict(R"({"s":"\ud800"})"));
    // 128 nested arrays must parse and 130 must not, so the nesting limit lies at 128 or 129
    // levels.
    const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
    const std::string too_deep = std::string(130, '[') + std::string(130, ']');
    EXPECT_TRUE(parse_strict(deep_ok));
    EXPECT_FALSE(parse_strict(too_deep));
}

}  // namespace

#include "common/logging.hpp"
#include "common/panic.hpp"

namespace {

// report_panic must write the caught panic to standard error as ERROR lines: the panic text, the
// file and line of the panic call, and a Message line only when the message is a literal.
TEST(FatalErrorHook, ReportsDetailsLocationAndStaticMessage) {
    ::setenv("VESPRA_LOG_STYLE", "never", 1);
    vespra::log::init_from_env();
    testing::internal::CaptureStderr();
    int line = 0;
    try {
        // The recorded line is that of the panic call directly below, which the Location line must
        // name.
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

// Continuation lines of a multi-line message must be indented by four spaces under the header, and
// debug output stays hidden at the default level.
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
    // The directive lets vespra_test print debug, while its leading global debug level must not
    // reach vespra_other, which stays at info.
    vespra::log::init_from_env();
    testing::internal::CaptureStderr();
    vespra::log::get("vespra_test")->debug("shown by the directive");
    vespra::log::get("vespra_other")->debug("global debug is replaced by info");
    err = testing::internal::GetCapturedStderr();
    ::unsetenv("SPDLOG_LEVEL");
    // Re-initialising without the directive restores the default levels for the tests that follow.
    vespra::log::init_from_env();
    EXPECT_NE(err.find("DEBUG vespra_test] shown by the directive"), std::string::npos) << err;
    EXPECT_EQ(err.find("global debug"), std::string::npos);
}

}  // namespace

#include "common/text.hpp"
#include "common/utf8.hpp"

// is_blank accepts the empty string, ASCII white space including vertical tab and form feed, and
// the listed multi-byte sequences, but not visible text or a byte that is not UTF-8.
TEST(Text, WhiteSpaceCaseAndTrimming) {
    using namespace std::string_view_literals;
    for (std::string_view blank : {""sv, " "sv, "\t\t"sv, " \x0B\x0C "sv, "\xE3\x80\x80"sv, "\xC2\xA0\xE2\x80\xA8"sv})
        EXPECT_TRUE(vespra::text::is_blank(blank)) << blank;
    for (std::string_view text : {"x"sv, " {} "sv, "\xE2\x80\x8B"sv /* zero-width space */, "\xFF"sv})
        EXPECT_FALSE(vespra::text::is_blank(text)) << text;

    struct Case {
        std::string_view in, unicode_trimmed, ascii_trimmed;
    };
    // trim_white_space also strips multi-byte white space while trim_ascii strips only ASCII; both
    // stop at bytes that form no valid character, so the cut-off sequence in the fourth case
    // stays.
    const Case cases[] = {
        {"  a b\t", "a b", "a b"},
        {"\xE3\x80\x80x\xC2\xA0", "x", "\xE3\x80\x80x\xC2\xA0"},
        {"\xFF x ", "\xFF x", "\xFF x"},  // stops at bytes that are not UTF-8
        {" \xE3\x80", "\xE3\x80", "\xE3\x80"},
        {" \t ", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vespra::text::trim_white_space(c.in), c.unicode_trimmed) << c.in;
        EXPECT_EQ(vespra::text::trim_ascii(c.in), c.ascii_trimmed) << c.in;
    }
    // Only ASCII letters change case; multi-byte characters pass through byte for byte.
    EXPECT_EQ(vespra::text::lower_ascii("Content-TYPE \xC3\x89"), "content-type \xC3\x89");
    EXPECT_TRUE(vespra::text::iequals_ascii("MCP-Session-Id", "mcp-session-id"));
    EXPECT_FALSE(vespra::text::iequals_ascii("mcp-session-id", "mcp-session-ix"));
}

// Each listed malformed sequence must be refused, including those cut short at the end of the
// string.
TEST(Text, Utf8Validation) {
    for (std::string_view ok : {"", "plain", "caf\xC3\xA9", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"})
        EXPECT_TRUE(vespra::utf8::valid(ok)) << ok;
    for (std::string_view bad : {"\xFF", "\xC0\xAF", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3",
                                 "a\xE2\x82"})
        EXPECT_FALSE(vespra::utf8::valid(bad)) << bad;
}

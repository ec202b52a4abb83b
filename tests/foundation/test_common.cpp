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

#pragma once
// Strict JSON reading for the records this program shares with other
// processes: unknown keys are ignored, but a duplicate key, a missing
// required key, a wrong type or an out-of-range number rejects the record.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "common/utf8.hpp"

namespace vespra::json {

/// A strict pull reader over JSON text, for readers that fill a record of
/// their own straight from the text (no document in between) and for
/// `parse_strict`. Strings must be valid UTF-8; a name repeated within one
/// object, nesting deeper than 128 levels and any syntax error are errors.
/// Each reading method returns false on failure, and the first error's
/// text is kept (`error()`).
class StrictReader {
public:
    static constexpr int MAX_DEPTH = 128;

    explicit StrictReader(std::string_view text)
        : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

    const std::string& error() const noexcept { return error_; }
    /// The text not read yet.
    std::string_view rest() const noexcept {
        return {reinterpret_cast<const char*>(p_), static_cast<std::size_t>(end_ - p_)};
    }
    bool at_end() noexcept {
        skip_ws();
        return p_ == end_;
    }

    /// Records `message` as the error (unless one is kept already); false.
    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool consume(char c) {
        skip_ws();
        if (p_ < end_ && *p_ == static_cast<unsigned char>(c)) {
            ++p_;
            return true;
        }
        return false;
    }
    bool expect(char c) {
        if (consume(c)) return true;
        return fail(std::string("expected `") + c + "`");
    }
    bool peek_is(char c) {
        skip_ws();
        return p_ < end_ && *p_ == static_cast<unsigned char>(c);
    }

    static int hex_value(unsigned char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool read_hex4(std::uint32_t& v) {
        if (end_ - p_ < 4) return fail("EOF while parsing a string");
        v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex_value(p_[i]);
            if (h < 0) return fail("invalid escape");
            v = (v << 4) | static_cast<std::uint32_t>(h);
        }
        p_ += 4;
        return true;
    }
    // A string value; the text must be valid UTF-8.
    bool read_string(std::string& out) {
        out.clear();
        skip_ws();
        if (p_ >= end_ || *p_ != '"') return fail("expected a string");
        ++p_;
        for (;;) {
            const auto* run = p_;
            while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
            out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
            if (p_ >= end_) return fail("EOF while parsing a string");
            unsigned char c = *p_;
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c >= 0x80) {
                char32_t decoded;
                std::size_t n = utf8::decode(p_, end_, decoded);
                if (n == 0) return fail("stream did not contain valid UTF-8");
                out.append(reinterpret_cast<const char*>(p_), n);
                p_ += n;
                continue;
            }
            // backslash
            ++p_;
            if (p_ >= end_) return fail("EOF while parsing a string");
            switch (*p_++) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    std::uint32_t cp;
                    if (!read_hex4(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                            return fail("lone leading surrogate in hex escape");
                        p_ += 2;
                        std::uint32_t lo;
                        if (!read_hex4(lo)) return false;
                        if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    utf8::append(out, static_cast<char32_t>(cp));
                    break;
                }
                default: return fail("invalid escape");
            }
        }
    }

    // Scans a JSON number; reports whether it is a plain non-negative
    // integer (or -0) and its value when it fits in 64 bits.
    bool scan_number(bool& is_u64, std::uint64_t& value) {
        skip_ws();
        bool negative = false;
        if (p_ < end_ && *p_ == '-') {
            negative = true;
            ++p_;
        }
        if (p_ >= end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
        const auto* digits = p_;
        if (*p_ == '0') ++p_;
        else
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        const auto* digits_end = p_;
        bool integral = true;
        if (p_ < end_ && *p_ == '.') {
            integral = false;
            ++p_;
            if (p_ >= end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ >= end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        is_u64 = false;
        if (!integral) return true;
        if (negative) {
            is_u64 = (digits_end - digits == 1 && *digits == '0');
            value = 0;
            return true;
        }
        auto r = std::from_chars(reinterpret_cast<const char*>(digits), reinterpret_cast<const char*>(digits_end),
                                 value);
        is_u64 = r.ec == std::errc{};
        return true;
    }

    bool read_u64(std::uint64_t& v, const char* what) {
        skip_ws();
        if (p_ >= end_ || (*p_ != '-' && (*p_ < '0' || *p_ > '9')))
            return fail(std::string("invalid type for `") + what + "`: expected u64");
        bool ok = false;
        if (!scan_number(ok, v)) return false;
        if (!ok) return fail(std::string("invalid value for `") + what + "`: expected u64");
        return true;
    }

    bool read_literal(const char* word) {
        std::size_t n = std::strlen(word);
        if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return fail("expected value");
        p_ += n;
        return true;
    }

    // Any JSON value, checked and thrown away.
    bool skip_value(int depth) {
        if (depth > MAX_DEPTH) return fail("recursion limit exceeded");
        skip_ws();
        if (p_ >= end_) return fail("EOF while parsing a value");
        switch (*p_) {
            case '"': {
                std::string scratch;
                return read_string(scratch);
            }
            case '{': {
                ++p_;
                if (consume('}')) return true;
                std::vector<std::string> seen;
                do {
                    std::string name;
                    if (!read_string(name)) return false;
                    if (std::find(seen.begin(), seen.end(), name) != seen.end())
                        return fail("duplicate field `" + name + "`");
                    seen.push_back(std::move(name));
                    if (!expect(':') || !skip_value(depth + 1)) return false;
                } while (consume(','));
                return expect('}');
            }
            case '[': {
                ++p_;
                if (consume(']')) return true;
                do {
                    if (!skip_value(depth + 1)) return false;
                } while (consume(','));
                return expect(']');
            }
            case 't': return read_literal("true");
            case 'f': return read_literal("false");
            case 'n': return read_literal("null");
            default: {
                bool is_u64;
                std::uint64_t v;
                return scan_number(is_u64, v);
            }
        }
    }

    // Walks the members of an object; `on_member` gets the member name (in
    // key_) and reads the value, returning false on failure. Unknown names
    // are skipped by on_member itself via skip_value. Repeats of unknown
    // names are refused as well.
    template <class OnMember>
    bool read_object(OnMember&& on_member) {
        if (!expect('{')) return false;
        if (consume('}')) return true;
        std::vector<std::string> unknown;
        do {
            if (!read_string(key_)) return false;
            if (!expect(':')) return false;
            int r = on_member(key_);
            if (r < 0) return false;
            if (r == 0) {  // not a known member
                if (std::find(unknown.begin(), unknown.end(), key_) != unknown.end())
                    return fail("duplicate field `" + key_ + "`");
                unknown.push_back(key_);
                if (!skip_value(1)) return false;
            }
        } while (consume(','));
        return expect('}');
    }

    /// Marks member `bit` as seen; a second sighting is an error.
    bool mark(std::uint32_t& seen, int bit, const char* name) {
        if (seen & (1u << bit)) return fail(std::string("duplicate field `") + name + "`");
        seen |= 1u << bit;
        return true;
    }
    bool require(std::uint32_t seen, int bit, const char* name) {
        if (!(seen & (1u << bit))) return fail(std::string("missing field `") + name + "`");
        return true;
    }

    /// Any JSON value as a document (objects keep no repeated names).
    bool read_value(nlohmann::json& out, int depth = 0);

private:
    const unsigned char* p_;
    const unsigned char* end_;
    std::string error_;
    std::string key_;  // scratch for member names
};

/// Parses one JSON document; surrounding whitespace is allowed, anything
/// else after it and any key repeated within one object are errors
/// ("duplicate field `k`").
Result<nlohmann::json> parse_strict(std::string_view text);

/// Typed access to the members of one object. Each getter throws
/// `FieldError` on a type or range mismatch; `read_record` turns that into
/// an Error.
class FieldError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Fields {
public:
    explicit Fields(const nlohmann::json& object);

    std::string string(const char* key) const;
    std::optional<std::string> opt_string(const char* key) const;
    std::uint64_t u64(const char* key, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) const;
    std::optional<std::uint64_t> opt_u64(const char* key,
                                         std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) const;
    /// A missing key gives `fallback`; null is a type error.
    std::uint64_t u64_or(const char* key, std::uint64_t fallback) const;
    std::optional<bool> opt_bool(const char* key) const;
    /// A missing key gives an empty list; null is a type error.
    std::vector<std::string> string_list_or_empty(const char* key) const;
    /// The member itself (throws "missing field" when absent).
    const nlohmann::json& at(const char* key) const;
    /// The member, or nullptr when absent.
    const nlohmann::json* find(const char* key) const;

    static std::uint64_t as_u64(const nlohmann::json& v, const char* key,
                                std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
    static std::string as_string(const nlohmann::json& v, const char* key);

private:
    const nlohmann::json& object_;
};

/// Serialises with standard escaping and UTF-8 kept as it is; invalid
/// UTF-8 is replaced rather than thrown on.
std::string dump_compact(const nlohmann::ordered_json& value);
std::string dump_pretty(const nlohmann::ordered_json& value);

}  // namespace vespra::json

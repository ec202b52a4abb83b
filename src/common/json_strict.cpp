/*
 * Builds nlohmann::json documents with StrictReader, gives Fields as typed, throwing access to one
 * object's members, and serialises ordered documents. parse_strict drives read_value over the
 * whole text, then demands that only whitespace remains. The first error the reader records is the
 * one returned. Fields holds only a reference, so the object it reads must outlive it.
 */
#include "common/json_strict.hpp"

#include <cmath>

namespace vespra::json {

using nlohmann::json;

// Depth grows by one per nested object or array; past MAX_DEPTH the read stops with an error.
bool StrictReader::read_value(json& out, int depth) {
    if (depth > MAX_DEPTH) return fail("recursion limit exceeded");
    skip_ws();
    if (p_ >= end_) return fail("EOF while parsing a value");
    switch (*p_) {
        case '"': {
            std::string text;
            if (!read_string(text)) return false;
            out = std::move(text);
            return true;
        }
        case '{':
            out = json::object();
            // The callback never returns 0, so every member is kept and read_object's list of
            // unknown names stays unused here.
            return read_object([&](const std::string& name) -> int {
                // fail always returns false, so a repeated name yields -1 and ends the object read
                // with the duplicate-field error.
                if (out.contains(name)) return fail("duplicate field `" + name + "`") ? 1 : -1;
                std::string key = name;  // the reader's scratch name is reused below
                json value;
                if (!read_value(value, depth + 1)) return -1;
                out.emplace(std::move(key), std::move(value));
                return 1;
            });
        case '[':
            ++p_;
            out = json::array();
            // "[]" is accepted here; after a comma a value is required, so "[1,]" fails in the
            // number path with "invalid number".
            if (consume(']')) return true;
            do {
                json value;
                if (!read_value(value, depth + 1)) return false;
                out.push_back(std::move(value));
            } while (consume(','));
            return expect(']');
        case 't':
            // The value is set before the literal is checked; on failure the caller gets false and
            // must not use out.
            out = true;
            return read_literal("true");
        case 'f':
            out = false;
            return read_literal("false");
        case 'n':
            out = nullptr;
            return read_literal("null");
        default: break;
    }
    // A number: unsigned when it is a whole number that fits, signed when a
    // negative one fits, else a double.
    const auto* start = p_;
    bool is_u64 = false;
    std::uint64_t ignored = 0;
    // scan_number only checks the syntax and moves p_ past the number; its own classification is
    // ignored and the text is parsed again below.
    if (!scan_number(is_u64, ignored)) return false;
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    // No dot or exponent means integral. Example: "18446744073709551616" is integral but overflows
    // u64, so it falls through to the double 1.8446744073709552e19; "-0" becomes the signed 0.
    const bool integral = std::string_view(first, static_cast<std::size_t>(last - first)).find_first_of(".eE") ==
                          std::string_view::npos;
    if (integral && *first != '-') {
        std::uint64_t u = 0;
        if (std::from_chars(first, last, u).ec == std::errc{}) {
            out = u;
            return true;
        }
    } else if (integral) {
        std::int64_t i = 0;
        if (std::from_chars(first, last, i).ec == std::errc{}) {
            out = i;
            return true;
        }
    }
    double d = 0;
    // A double out of range, such as 1e400, is rejected rather than stored as infinity.
    if (std::from_chars(first, last, d).ec != std::errc{} || !std::isfinite(d))
        return fail("number out of range: " + std::string(first, last));
    out = d;
    return true;
}

Result<json> parse_strict(std::string_view text) {
    StrictReader reader(text);
    json value;
    if (!reader.read_value(value)) return make_error(reader.error());
    // at_end skips trailing whitespace first, so "1 \n" is accepted and "1 2" is not.
    if (!reader.at_end()) return make_error("trailing characters");
    return value;
}

Fields::Fields(const json& object) : object_(object) {
    if (!object_.is_object()) throw FieldError("invalid type: expected a JSON object");
}

const json* Fields::find(const char* key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
}

const json& Fields::at(const char* key) const {
    if (const json* v = find(key)) return *v;
    throw FieldError(std::string("missing field `") + key + "`");
}

std::string Fields::as_string(const json& v, const char* key) {
    if (!v.is_string()) throw FieldError(std::string("invalid type for `") + key + "`: expected a string");
    return v.get<std::string>();
}

std::uint64_t Fields::as_u64(const json& v, const char* key, std::uint64_t max) {
    std::uint64_t n = 0;
    // Unsigned is checked first because nlohmann also reports unsigned values as integers; a
    // non-negative signed value is accepted, while a float such as 1.0 is a type error.
    if (v.is_number_unsigned()) {
        n = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
        auto s = v.get<std::int64_t>();
        if (s < 0) throw FieldError(std::string("invalid value for `") + key + "`: expected an unsigned integer");
        n = static_cast<std::uint64_t>(s);
    } else {
        throw FieldError(std::string("invalid type for `") + key + "`: expected an unsigned integer");
    }
    // max is inclusive: with max 10, 10 passes and 11 throws.
    if (n > max) throw FieldError(std::string("invalid value for `") + key + "`: out of range");
    return n;
}

std::string Fields::string(const char* key) const { return as_string(at(key), key); }

std::optional<std::string> Fields::opt_string(const char* key) const {
    const json* v = find(key);
    // An explicit null counts as absent for the optional getters.
    if (!v || v->is_null()) return std::nullopt;
    return as_string(*v, key);
}

std::uint64_t Fields::u64(const char* key, std::uint64_t max) const { return as_u64(at(key), key, max); }

std::optional<std::uint64_t> Fields::opt_u64(const char* key, std::uint64_t max) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return as_u64(*v, key, max);
}

std::uint64_t Fields::u64_or(const char* key, std::uint64_t fallback) const {
    const json* v = find(key);
    if (!v) return fallback;
    // Unlike opt_u64, a present null is not skipped; it reaches as_u64, which throws a type error.
    return as_u64(*v, key);
}

std::optional<bool> Fields::opt_bool(const char* key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_boolean()) throw FieldError(std::string("invalid type for `") + key + "`: expected a boolean");
    return v->get<bool>();
}

std::vector<std::string> Fields::string_list_or_empty(const char* key) const {
    const json* v = find(key);
    if (!v) return {};
    if (!v->is_array()) throw FieldError(std::string("invalid type for `") + key + "`: expected a sequence");
    std::vector<std::string> out;
    out.reserve(v->size());
    // Each element must be a string; the error names the list's key, not the element's index.
    for (const auto& item : *v) out.push_back(as_string(item, key));
    return out;
}

std::string dump_compact(const nlohmann::ordered_json& value) {
    // Indent -1 gives one line; ensure_ascii false keeps UTF-8 bytes as they are, and invalid
    // UTF-8 is replaced with U+FFFD instead of throwing.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_pretty(const nlohmann::ordered_json& value) {
    // Same as dump_compact, with two-space indentation.
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vespra::json

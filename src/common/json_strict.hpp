#pragma once
// Strict JSON reading for the records this program shares with other
// processes: unknown keys are ignored, but a duplicate key, a missing
// required key, a wrong type or an out-of-range number rejects the record.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace vespra::json {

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

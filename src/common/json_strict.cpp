#include "common/json_strict.hpp"

#include <set>

namespace vespra::json {

using nlohmann::json;

Result<json> parse_strict(std::string_view text) {
    std::vector<std::set<std::string>> keys;
    std::string duplicate;
    auto callback = [&](int /*depth*/, json::parse_event_t event, json& parsed) -> bool {
        switch (event) {
            case json::parse_event_t::object_start: keys.emplace_back(); break;
            case json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case json::parse_event_t::key:
                if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) {
                    duplicate = parsed.get<std::string>();
                    throw FieldError("duplicate field `" + duplicate + "`");
                }
                break;
            default: break;
        }
        return true;
    };
    try {
        return json::parse(text.begin(), text.end(), callback, true, false);
    } catch (const std::exception& e) {
        return make_error(e.what());
    }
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
    if (v.is_number_unsigned()) {
        n = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
        auto s = v.get<std::int64_t>();
        if (s < 0) throw FieldError(std::string("invalid value for `") + key + "`: expected an unsigned integer");
        n = static_cast<std::uint64_t>(s);
    } else {
        throw FieldError(std::string("invalid type for `") + key + "`: expected an unsigned integer");
    }
    if (n > max) throw FieldError(std::string("invalid value for `") + key + "`: out of range");
    return n;
}

std::string Fields::string(const char* key) const { return as_string(at(key), key); }

std::optional<std::string> Fields::opt_string(const char* key) const {
    const json* v = find(key);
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
    for (const auto& item : *v) out.push_back(as_string(item, key));
    return out;
}

std::string dump_compact(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_pretty(const nlohmann::ordered_json& value) {
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vespra::json

#include "mcp_bridge/json_rpc.hpp"

#include <vector>

#include "common/utf8.hpp"

namespace vespra::mcp_bridge {
namespace {

using nlohmann::json;

std::string dump_value(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Compact rendering that does not recurse, so an absurdly nested id cannot
// exhaust the stack.
std::string render(const json& value) {
    if (!value.is_structured()) return dump_value(value);
    struct Frame {
        const json* node;
        json::const_iterator next;
        bool first;
    };
    std::string out(value.is_object() ? "{" : "[");
    std::vector<Frame> stack{{&value, value.cbegin(), true}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.node->cend()) {
            out += top.node->is_object() ? '}' : ']';
            stack.pop_back();
            continue;
        }
        if (!top.first) out += ',';
        top.first = false;
        if (top.node->is_object()) {
            out += dump_value(json(top.next.key()));
            out += ':';
        }
        const json& child = *top.next;
        ++top.next;
        if (child.is_structured()) {
            out += child.is_object() ? '{' : '[';
            stack.push_back({&child, child.cbegin(), true});  // `top` is not used after this
        } else {
            out += dump_value(child);
        }
    }
    return out;
}

std::string reply(const json& id, int code, std::string message) {
    std::string out = "{\"error\":{\"code\":";
    out += std::to_string(code);
    out += ",\"message\":";
    out += dump_value(json(std::move(message)));
    out += "},\"id\":";
    out += render(id);
    out += ",\"jsonrpc\":\"2.0\"}";
    return out;
}

// The response to `id` in `message`, or nothing.
std::optional<json> response_to(std::string_view message, const json& id) {
    json parsed = json::parse(message, nullptr, false);
    if (!parsed.is_object() || parsed.contains("method")) return std::nullopt;
    if (!parsed.contains("result") && !parsed.contains("error")) return std::nullopt;
    auto it = parsed.find("id");
    if (it == parsed.end() || *it != id) return std::nullopt;
    return parsed;
}

}  // namespace

LineKind classify(std::string_view line) {
    json parsed = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return {true, nullptr, {}, {}};
    LineKind kind;
    if (!parsed.is_object()) return kind;
    if (auto m = parsed.find("method"); m != parsed.end() && m->is_string()) kind.method = m->get<std::string>();
    if (auto it = parsed.find("id"); it != parsed.end() && !it->is_null()) {
        kind.expects_response = true;
        kind.id = std::move(*it);
    }
    if (kind.method == "notifications/cancelled") {
        if (auto params = parsed.find("params"); params != parsed.end() && params->is_object())
            if (auto r = params->find("requestId"); r != params->end() && !r->is_null()) kind.cancels = std::move(*r);
    }
    return kind;
}

std::string error_reply(const json& id, std::string_view description) {
    std::string message = "HTTP error: ";
    message += description;
    return reply(id, HTTP_ERROR_CODE, std::move(message));
}

std::string session_expired_reply(const json& id) {
    return reply(id, SESSION_EXPIRED_CODE, "Session expired: the server no longer knows this MCP session; "
                                           "send initialize to start a new one");
}

bool is_usable_header_value(std::string_view value) {
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

std::optional<std::string> message_line(std::string_view type, std::string_view data) {
    if (type != "message") return std::nullopt;
    std::string line = utf8::lossy(data);
    json parsed = json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_structured()) return std::nullopt;
    // Line feeds can sit only between JSON tokens, where a space means the same.
    for (auto& c : line)
        if (c == '\n') c = ' ';
    return line;
}

bool is_response_to(std::string_view message, const json& id) { return response_to(message, id).has_value(); }

std::optional<std::string> negotiated_version(std::string_view message, const json& id) {
    auto answer = response_to(message, id);
    if (!answer) return std::nullopt;
    auto result = answer->find("result");
    if (result == answer->end() || !result->is_object()) return std::nullopt;
    auto version = result->find("protocolVersion");
    if (version == result->end() || !version->is_string()) return std::nullopt;
    std::string text = version->get<std::string>();
    if (text.empty() || !is_usable_header_value(text)) return std::nullopt;
    return text;
}

}  // namespace vespra::mcp_bridge

/*
 * Builds and inspects JSON-RPC 2.0 text for the bridge. It classifies incoming lines, writes error
 * replies with fixed codes, turns event-stream data into one-line messages and recognizes the
 * response to a given request id. Parsing goes through nlohmann::json without exceptions, while
 * possibly large answers are examined by JsonScanner, which skips values in the raw text and
 * parses only the id. Ids copied into replies are rendered without recursion. Server text put into
 * error messages passes through printable, which keeps it on one line and bounds its length.
 */
#include "mcp_bridge/json_rpc.hpp"

#include <vector>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace vespra::mcp_bridge {
namespace {

using nlohmann::json;

// Compact output (indent -1); invalid UTF-8 inside strings is replaced instead of throwing.
std::string dump_value(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Compact rendering that does not recurse, so an absurdly nested id cannot
// exhaust the stack.
std::string render(const json& value) {
    // Each frame holds an open array or object and the iterator to its next child; a structured
    // child pushes a new frame instead of recursing. For {"a":[1,2]} the output grows as {, "a":,
    // [, 1, ,2, ], }.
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

// The error object is written by hand, so its members always come in this order: error, id,
// jsonrpc.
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

// A response has a result or an error and no method; this test does not require an id.
bool is_response(const json& message) {
    return message.is_object() && !message.contains("method") &&
           (message.contains("result") || message.contains("error"));
}

// The id is compared with json equality, so the number 1 and the string "1" do not match.
bool answers(const json& message, const json& id) {
    if (!is_response(message)) return false;
    auto it = message.find("id");
    return it != message.end() && *it == id;
}

// The response to `id` in `message`, or nothing.
std::optional<json> response_to(std::string_view message, const json& id) {
    // Text that fails to parse gives a discarded value, which is not an object, so answers rejects
    // it.
    json parsed = json::parse(message, nullptr, false);
    if (!answers(parsed, id)) return std::nullopt;
    return parsed;
}

// A cursor over JSON text that skips whole values without building them.
// Malformed text only ends the scan early.
struct JsonScanner {
    std::string_view text;
    std::size_t pos = 0;

    // Past the end this returns '\0', which matches none of the characters the callers test for.
    char peek() const { return pos < text.size() ? text[pos] : '\0'; }
    void skip_space() {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n'))
            ++pos;
    }
    // A backslash skips the character after it, so an escaped quote does not end the string. It
    // returns false when the text ends first.
    bool skip_string() {  // at the opening quote
        for (++pos; pos < text.size(); ++pos) {
            if (text[pos] == '\\') ++pos;
            else if (text[pos] == '"') {
                ++pos;
                return true;
            }
        }
        return false;
    }
    bool skip_value() {
        if (peek() == '"') return skip_string();
        // A scalar runs up to a separator or white space; an empty run means no value is there.
        if (peek() != '{' && peek() != '[') {  // a number or a literal
            const std::size_t start = pos;
            while (pos < text.size() && std::string_view(",]} \t\r\n").find(text[pos]) == std::string_view::npos) ++pos;
            return pos > start;
        }
        // Opening and closing brackets of either kind are counted, and strings are skipped whole
        // so brackets inside them are not. The value ends when the depth returns to zero.
        std::size_t depth = 0;
        while (pos < text.size()) {
            const char c = text[pos];
            if (c == '"') {
                if (!skip_string()) return false;
                continue;
            }
            ++pos;
            if (c == '{' || c == '[') ++depth;
            else if ((c == '}' || c == ']') && --depth == 0) return true;
        }
        return false;
    }
};

// Whether the JSON object `text` is the response to `id`: an "id" equal to
// it, a "result" or an "error", and no "method".
bool object_answers(std::string_view text, const json& id) {
    JsonScanner scan{text};
    scan.skip_space();
    if (scan.peek() != '{') return false;
    ++scan.pos;
    bool method = false, outcome = false;
    std::optional<std::string_view> id_text;
    while (true) {
        scan.skip_space();
        if (scan.peek() != '"') break;
        const std::size_t key_start = scan.pos;
        if (!scan.skip_string()) return false;
        // The key is taken raw between its quotes, with escapes left undecoded.
        const std::string_view key = text.substr(key_start + 1, scan.pos - key_start - 2);
        scan.skip_space();
        if (scan.peek() != ':') return false;
        ++scan.pos;
        scan.skip_space();
        const std::size_t value_start = scan.pos;
        if (!scan.skip_value()) return false;
        if (key == "method") method = true;
        else if (key == "result" || key == "error") outcome = true;
        else if (key == "id") id_text = text.substr(value_start, scan.pos - value_start);  // the last one counts
        scan.skip_space();
        if (scan.peek() != ',') break;
        ++scan.pos;
    }
    // Only the id's own text is parsed here, then compared with json equality as in answers.
    if (method || !outcome || !id_text) return false;
    const json parsed = json::parse(*id_text, nullptr, false);
    return !parsed.is_discarded() && parsed == id;
}

// Longest excerpt of server text put into an error message, in bytes.
constexpr std::size_t EXCERPT_MAX = 200;

// `s` as printable UTF-8 on one line, cut to at most `max` bytes (an
// ellipsis marks the cut): control characters become spaces.
std::string printable(std::string_view s, std::size_t max) {
    // Control bytes, tab and newline included, become spaces before trimming, so a multi-line text
    // shows on one line.
    std::string text = utf8::lossy(s);
    for (auto& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    std::string out(text::trim_white_space(text));
    if (out.size() <= max) return out;
    // A cut that lands on a UTF-8 continuation byte backs up to the start of that character. With
    // max 200 and a two-byte character at 199..200, out[200] is a continuation byte, so the text
    // is cut to 199 bytes.
    std::size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    out.resize(cut);
    // The ellipsis adds three bytes beyond max.
    out += "\u2026";
    return out;
}

// Standard phrases used when the server sent no reason, as in HTTP/2; other codes give an empty
// phrase.
std::string_view standard_reason(long status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Content Too Large";
        case 415: return "Unsupported Media Type";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return {};
    }
}

}  // namespace

LineKind classify(std::string_view line) {
    json parsed = json::parse(line, nullptr, /*allow_exceptions=*/false);
    // Text that does not parse gives a kind with its first member set and the rest empty. Valid
    // JSON that is not an object gives the default kind.
    if (parsed.is_discarded()) return {true, nullptr, {}, {}};
    LineKind kind;
    if (!parsed.is_object()) return kind;
    if (auto m = parsed.find("method"); m != parsed.end() && m->is_string()) kind.method = m->get<std::string>();
    kind.is_response = is_response(parsed);
    // A non-null id marks a message that expects a reply only when the message is not itself a
    // response.
    if (auto it = parsed.find("id"); it != parsed.end() && !it->is_null() && !kind.is_response) {
        kind.expects_response = true;
        kind.id = std::move(*it);
    }
    // For a cancellation notification, a non-null params.requestId is copied into cancels.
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

std::string parse_error_reply() {
    return reply(nullptr, PARSE_ERROR_CODE, "Parse error: the line is not valid UTF-8");
}

// A reason sent by the server wins over the standard one. 404 with an empty reason gives "404 Not
// Found", and 599 with none gives just "599".
std::string status_text(long status, std::string_view reason) {
    std::string out = std::to_string(status);
    std::string given = printable(reason, EXCERPT_MAX);
    const std::string_view name = given.empty() ? standard_reason(status) : std::string_view(given);
    if (!name.empty()) {
        out += ' ';
        out += name;
    }
    return out;
}

// Splits at CR or LF and returns the first line with any non-blank character in printable form, or
// an empty string when every line is blank.
std::string first_line_excerpt(std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find_first_of("\r\n");
        const std::string_view line = text.substr(0, end);
        if (!text::is_blank(utf8::lossy(line))) return printable(line, EXCERPT_MAX);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return {};
}

bool is_usable_header_value(std::string_view value) {
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        // Tab and visible ASCII pass. Any other control byte, and any byte above 0x7E, rejects the
        // value.
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

std::optional<std::string> compact_message(std::string_view text) {
    const std::string_view trimmed = text::trim_ascii(text, " \t\r\n");
    // Only objects and arrays count as messages; a bare string or number gives nothing.
    if (trimmed.empty() || (trimmed.front() != '{' && trimmed.front() != '[')) return std::nullopt;
    if (!json::accept(trimmed)) return std::nullopt;  // the SAX parser: no recursion, whatever the depth
    // Valid JSON: outside strings only the four white-space bytes may sit
    // between tokens, and inside them a quote is escaped.
    std::string out;
    out.reserve(trimmed.size());
    bool in_string = false;
    bool escaped = false;
    // The escaped flag keeps a backslash-quote from ending a string, so white space inside strings
    // survives: { "a" : "b c" } becomes {"a":"b c"}.
    for (char c : trimmed) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            continue;
        } else if (c == '"') {
            in_string = true;
        }
        out += c;
    }
    return out;
}

// Only events of type message carry JSON-RPC; their data is made valid UTF-8 before the JSON
// check.
std::optional<std::string> message_line(std::string_view type, std::string_view data) {
    if (type != "message") return std::nullopt;
    return compact_message(utf8::lossy(data));
}

bool is_response_to(std::string_view message, const json& id) {
    // Answers can be large: the members are found by scanning the text, and
    // only the id's own text is parsed.
    JsonScanner scan{message};
    scan.skip_space();
    // A batch is scanned element by element, and it is the answer when any element answers id.
    if (scan.peek() == '[') {
        ++scan.pos;
        while (true) {
            scan.skip_space();
            if (scan.peek() == ']') return false;
            const std::size_t start = scan.pos;
            if (!scan.skip_value()) return false;
            if (object_answers(message.substr(start, scan.pos - start), id)) return true;
            scan.skip_space();
            if (scan.peek() != ',') return false;
            ++scan.pos;
        }
    }
    return object_answers(message.substr(scan.pos), id);
}

// The version must be a non-empty string that can be sent as a header value; otherwise nothing is
// returned.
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

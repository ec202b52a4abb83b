#include "mcp_bridge.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdint>
#include <memory>
#include <utility>

#include <curl/curl.h>
#include <iconv.h>
#include <unistd.h>

#include <spdlog/sinks/sink.h>

#include "common/logging.hpp"
#include "common/utf8.hpp"

namespace vespra::mcp_bridge {
namespace {

using nlohmann::json;

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim(std::string_view s, std::string_view chars = " \t") {
    const auto start = s.find_first_not_of(chars);
    if (start == std::string_view::npos) return {};
    const auto end = s.find_last_not_of(chars);
    return s.substr(start, end - start + 1);
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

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

// windows-1252 code points for 0x80..0x9F; the rest of the range is Latin-1.
constexpr std::array<std::uint16_t, 32> WINDOWS_1252_HIGH = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string decode_windows_1252(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        utf8::append(out, b >= 0x80 && b < 0xA0 ? WINDOWS_1252_HIGH[b - 0x80] : b);
    }
    return out;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    const auto unit_at = [&](std::size_t i) -> std::uint32_t {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return big_endian ? (a << 8 | b) : (b << 8 | a);
    };
    std::size_t i = 0;
    while (i + 1 < bytes.size()) {
        const std::uint32_t unit = unit_at(i);
        i += 2;
        if (unit < 0xD800 || unit > 0xDFFF) {
            utf8::append(out, unit);
        } else if (unit <= 0xDBFF && i + 1 < bytes.size() && unit_at(i) >= 0xDC00 && unit_at(i) <= 0xDFFF) {
            utf8::append(out, 0x10000 + ((unit - 0xD800) << 10) + (unit_at(i) - 0xDC00));
            i += 2;
        } else {
            out += REPLACEMENT;  // unpaired surrogate; the next unit is decoded on its own
        }
    }
    if (i < bytes.size()) out += REPLACEMENT;  // odd trailing byte
    return out;
}

// Any other character set goes through iconv; each byte it cannot convert
// becomes one U+FFFD.
std::optional<std::string> decode_iconv(std::string_view bytes, const std::string& label) {
    // Only plain charset names reach iconv: no "//" suffixes or paths.
    for (char c : label)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':'))
            return std::nullopt;
    iconv_t cd = ::iconv_open("UTF-8", label.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    std::array<char, 4096> chunk;
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* dst = chunk.data();
        std::size_t dst_left = chunk.size();
        const std::size_t rc = ::iconv(cd, &in, &in_left, &dst, &dst_left);
        out.append(chunk.data(), chunk.size() - dst_left);
        if (rc != static_cast<std::size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        out += REPLACEMENT;
        if (errno == EINVAL) break;  // incomplete sequence at the end
        ++in;                        // EILSEQ: skip one byte
        --in_left;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    {  // flush a stateful encoding's shift sequence
        char* dst = chunk.data();
        std::size_t dst_left = chunk.size();
        ::iconv(cd, nullptr, nullptr, &dst, &dst_left);
        out.append(chunk.data(), chunk.size() - dst_left);
    }
    ::iconv_close(cd);
    return out;
}

bool is_utf8_label(std::string_view l) {
    return l == "utf-8" || l == "utf8" || l == "unicode-1-1-utf-8" || l == "unicode11utf8" || l == "unicode20utf8" ||
           l == "x-unicode20utf8";
}
bool is_utf16le_label(std::string_view l) {
    return l == "utf-16le" || l == "utf-16" || l == "csunicode" || l == "iso-10646-ucs-2" || l == "ucs-2" ||
           l == "unicode" || l == "unicodefeff";
}
bool is_utf16be_label(std::string_view l) { return l == "utf-16be" || l == "unicodefffe"; }
bool is_windows_1252_label(std::string_view l) {
    static constexpr std::string_view labels[] = {
        "ansi_x3.4-1968", "ascii",           "cp1252", "cp819",    "csisolatin1", "ibm819",         "iso-8859-1",
        "iso-ir-100",     "iso8859-1",       "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
        "us-ascii",       "windows-1252",    "x-cp1252"};
    for (auto label : labels)
        if (l == label) return true;
    return false;
}

}  // namespace

bool is_blank(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size()) {
        const auto cp = utf8::next(line, i);
        if (!cp || !is_white_space(*cp)) return false;
    }
    return true;
}

LineKind classify(std::string_view line) {
    json parsed = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return {true, nullptr};
    if (parsed.is_object()) {
        auto it = parsed.find("id");
        if (it != parsed.end() && !it->is_null()) return {true, std::move(*it)};
    }
    return {false, nullptr};
}

std::string error_reply(const json& id, std::string_view description) {
    std::string message = "HTTP error: ";
    message += description;
    std::string out = "{\"error\":{\"code\":";
    out += std::to_string(HTTP_ERROR_CODE);
    out += ",\"message\":";
    out += dump_value(json(std::move(message)));
    out += "},\"id\":";
    out += render(id);
    out += ",\"jsonrpc\":\"2.0\"}";
    return out;
}

bool is_usable_session_id(std::string_view value) {
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

std::string media_type(std::string_view content_type) {
    return lower_ascii(trim(content_type.substr(0, content_type.find(';'))));
}

std::optional<std::string> charset_param(std::string_view content_type) {
    const std::string_view ct = content_type;
    std::size_t i = ct.find(';');
    while (i != std::string_view::npos && i < ct.size()) {
        ++i;  // past the ';'
        std::size_t eq = i;
        while (eq < ct.size() && ct[eq] != '=' && ct[eq] != ';') ++eq;
        if (eq >= ct.size()) return std::nullopt;
        if (ct[eq] == ';') {  // a parameter without a value
            i = eq;
            continue;
        }
        const std::string name = lower_ascii(trim(ct.substr(i, eq - i)));
        std::size_t j = eq + 1;
        while (j < ct.size() && (ct[j] == ' ' || ct[j] == '\t')) ++j;
        std::string value;
        if (j < ct.size() && ct[j] == '"') {  // quoted-string with backslash escapes
            for (++j; j < ct.size() && ct[j] != '"'; ++j) {
                if (ct[j] == '\\' && j + 1 < ct.size()) ++j;
                value += ct[j];
            }
            i = ct.find(';', j);
        } else {
            i = ct.find(';', j);
            value = std::string(trim(ct.substr(j, i == std::string_view::npos ? std::string_view::npos : i - j)));
        }
        if (name == "charset") return value;
    }
    return std::nullopt;
}


std::string decode_text(std::string_view bytes, std::optional<std::string_view> charset) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return utf8::lossy(bytes.substr(3));
    if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
    if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
    if (!charset) return utf8::lossy(bytes);
    const std::string label = lower_ascii(trim(*charset, " \t\n\f\r"));
    if (is_utf8_label(label)) return utf8::lossy(bytes);
    if (is_utf16le_label(label)) return decode_utf16(bytes, false);
    if (is_utf16be_label(label)) return decode_utf16(bytes, true);
    if (is_windows_1252_label(label)) return decode_windows_1252(bytes);
    if (auto text = decode_iconv(bytes, label)) return std::move(*text);
    return utf8::lossy(bytes);  // unknown label
}

std::vector<Event> EventStreamParser::feed(std::string_view bytes) {
    std::vector<Event> out;
    if (!bom_checked_) {
        // A byte order mark may open the stream; it can arrive split.
        pending_.append(bytes);
        constexpr std::string_view bom = "\xEF\xBB\xBF";
        if (pending_.size() < bom.size() && bom.starts_with(pending_)) return out;
        bom_checked_ = true;
        if (std::string_view(pending_).starts_with(bom)) pending_.erase(0, bom.size());
        bytes = {};
    } else {
        pending_.append(bytes);
    }
    std::size_t start = 0;
    if (after_cr_ && !pending_.empty() && pending_[0] == '\n') start = 1;
    after_cr_ = false;
    while (true) {
        const auto end = pending_.find_first_of("\r\n", start);
        if (end == std::string::npos) break;
        take_line(std::string_view(pending_).substr(start, end - start), out);
        if (pending_[end] == '\r') {
            if (end + 1 == pending_.size()) {
                after_cr_ = true;  // the LF of a CRLF may come in the next chunk
                start = end + 1;
                break;
            }
            start = pending_[end + 1] == '\n' ? end + 2 : end + 1;
        } else {
            start = end + 1;
        }
    }
    pending_.erase(0, start);
    return out;
}

void EventStreamParser::take_line(std::string_view line, std::vector<Event>& out) {
    if (line.empty()) {  // dispatch
        if (!data_.empty()) {
            data_.pop_back();  // the last data line's LF
            out.push_back({type_.empty() ? std::string("message") : type_, std::move(data_)});
        }
        data_.clear();
        type_.clear();
        return;
    }
    if (line.front() == ':') return;  // comment
    std::string_view field = line;
    std::string_view value;
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        field = line.substr(0, colon);
        value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "event") {
        type_ = value;
    } else if (field == "data") {
        data_.append(value);
        data_ += '\n';
    }
    // "id" and "retry" only matter to a client that reconnects; this one does not.
}

std::optional<std::string> message_line(const Event& event) {
    if (event.type != "message") return std::nullopt;
    const std::string text = utf8::lossy(event.data);
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_structured()) return std::nullopt;
    std::string line = text;
    // Line feeds can sit only between JSON tokens, where a space means the same.
    for (auto& c : line)
        if (c == '\n') c = ' ';
    return line;
}

bool is_response_to(std::string_view message, const json& id) {
    json parsed = json::parse(message, nullptr, false);
    if (!parsed.is_object() || parsed.contains("method")) return false;
    if (!parsed.contains("result") && !parsed.contains("error")) return false;
    auto it = parsed.find("id");
    return it != parsed.end() && *it == id;
}

namespace {

// Writes one line to standard output at once. Failures are ignored: the
// client may have gone away, and the bridge still reads to the end.
void write_line(std::string text) {
    text += '\n';
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Lines of standard input, without their LF (and a CR before it).
class LineReader {
public:
    /// The next line, or nothing at the end of input, on a read error or on
    /// a line that is not UTF-8.
    std::optional<std::string> next() {
        while (true) {
            const auto lf = buffer_.find('\n', scanned_);
            if (lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                scanned_ = 0;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return checked(std::move(line));
            }
            scanned_ = buffer_.size();
            if (eof_) {
                if (buffer_.empty()) return std::nullopt;
                std::string line = std::move(buffer_);
                buffer_.clear();
                scanned_ = 0;
                return checked(std::move(line));
            }
            std::array<char, 65536> chunk;
            const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                log::get(log::MAIN)->warn("mcp-bridge: cannot read standard input: {}", std::strerror(errno));
                return std::nullopt;
            }
            if (n == 0) eof_ = true;
            buffer_.append(chunk.data(), static_cast<std::size_t>(n));
        }
    }

private:
    static std::optional<std::string> checked(std::string line) {
        if (utf8::valid(line)) return line;
        log::get(log::MAIN)->warn("mcp-bridge: standard input is not valid UTF-8; stopping");
        return std::nullopt;
    }

    std::string buffer_;
    std::size_t scanned_ = 0;
    bool eof_ = false;
};

struct CurlEasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// State of one POST and its answer.
struct Exchange {
    const LineKind* kind = nullptr;
    std::optional<std::string>* session_id = nullptr;

    // Headers of the response being received (interim 1xx ones are replaced).
    long status = 0;
    bool headers_done = false;
    std::optional<std::string> content_type;
    std::optional<std::string> session_header;

    bool body_started = false;
    bool event_stream = false;
    bool stopped = false;  // the transfer was ended on purpose
    std::string body;
    EventStreamParser events;
};

bool header_is(std::string_view name, std::string_view wanted) { return lower_ascii(name) == wanted; }

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const std::size_t len = size * count;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.starts_with("HTTP/")) {  // status line of a new response
        ex.status = 0;
        ex.content_type.reset();
        ex.session_header.reset();
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            long code = 0;
            for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                code = code * 10 + (line[i] - '0');
            ex.status = code;
        }
        return len;
    }
    if (line.empty()) {
        if (ex.status >= 200 && !ex.headers_done) {
            ex.headers_done = true;
            // Every final response may hand out the session id, whatever its status.
            if (ex.session_header && is_usable_session_id(*ex.session_header)) *ex.session_id = *ex.session_header;
        }
        return len;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t') return len;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (!ex.content_type && header_is(name, "content-type")) ex.content_type = std::string(value);
    if (!ex.session_header && header_is(name, SESSION_HEADER)) ex.session_header = std::string(value);
    return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const std::size_t len = size * count;
    if (!ex.kind->expects_response) {
        ex.stopped = true;  // a notification's answer is not read
        return 0;
    }
    if (!ex.body_started) {
        ex.body_started = true;
        ex.event_stream = ex.content_type && media_type(*ex.content_type) == "text/event-stream";
    }
    if (!ex.event_stream) {
        ex.body.append(data, len);
        return len;
    }
    bool answered = false;
    for (const Event& event : ex.events.feed(std::string_view(data, len))) {
        auto line = message_line(event);
        if (!line) continue;
        answered = answered || is_response_to(*line, ex.kind->id);
        write_line(std::move(*line));
    }
    if (answered) {
        ex.stopped = true;  // the answer arrived; the rest of the stream is not ours to wait for
        return 0;
    }
    return len;
}

CurlList request_headers(const std::optional<std::string>& session_id) {
    curl_slist* list = nullptr;
    auto add = [&](const std::string& header) {
        curl_slist* grown = curl_slist_append(list, header.c_str());
        if (!grown) throw std::bad_alloc();
        list = grown;
    };
    try {
        add("Content-Type: application/json");
        add("Accept: " + std::string(ACCEPT_VALUE));
        if (session_id) {
            // "name;" is how an empty value is sent; "name:" would drop the header.
            add(session_id->empty() ? std::string(SESSION_HEADER) + ";"
                                    : std::string(SESSION_HEADER) + ": " + *session_id);
        }
        add("Expect:");  // no 100-continue round trip for larger bodies
    } catch (...) {
        curl_slist_free_all(list);
        throw;
    }
    return CurlList(list);
}

}  // namespace

int run(const std::string& url) {
    // Informational records would only clutter the client's stderr.
    log::get(log::MAIN)->sinks().front()->set_level(spdlog::level::warn);
    // A client that closed its end of stdout must not kill the bridge.
    std::signal(SIGPIPE, SIG_IGN);

    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        log::get(log::MAIN)->error("mcp-bridge: cannot initialise the HTTP client");
        return 1;
    }
    std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
    if (!easy) {
        log::get(log::MAIN)->error("mcp-bridge: cannot initialise the HTTP client");
        return 1;
    }
    char error_text[CURL_ERROR_SIZE];
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");  // an HTTP server, never a file or other scheme
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // the server is reached directly, whatever the environment says
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);

    std::optional<std::string> session_id;
    LineReader input;
    while (auto line = input.next()) {
        if (is_blank(*line)) continue;
        const LineKind kind = classify(*line);

        Exchange ex;
        ex.kind = &kind;
        ex.session_id = &session_id;
        CurlList headers = request_headers(session_id);
        error_text[0] = '\0';
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(line->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, line->data());
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
        const CURLcode rc = curl_easy_perform(h);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

        if (rc != CURLE_OK && !(ex.stopped && rc == CURLE_WRITE_ERROR)) {
            // Before the response head the exchange itself failed; after it
            // only reading the body did, and that answer is dropped.
            if (!ex.headers_done && kind.expects_response)
                write_line(error_reply(kind.id, error_text[0] ? error_text : curl_easy_strerror(rc)));
            continue;
        }
        if (!kind.expects_response || ex.event_stream) continue;
        std::optional<std::string> charset;
        if (ex.content_type) charset = charset_param(*ex.content_type);
        std::string text = decode_text(ex.body, charset);
        if (!text.empty()) write_line(std::move(text));
    }
    return 0;
}

}  // namespace vespra::mcp_bridge

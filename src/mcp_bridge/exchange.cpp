/*
 * Wraps one libcurl easy handle per HTTP exchange with the MCP server. create configures the
 * handle, with on_header and on_body as callbacks and the Exchange as their user data. start adds
 * the handle to the caller's multi handle, and finish recovers the Exchange from a completed easy
 * handle through CURLOPT_PRIVATE and detaches it. on_header records the latest status line and
 * selected headers; the blank line ending a final head goes to the observer, whose answer decides
 * whether on_body accepts bytes. An event-stream body is split into messages for the observer, and
 * any other body is kept whole.
 */
#include "mcp_bridge/exchange.hpp"

#include <string_view>

#include "common/text.hpp"
#include "mcp_bridge/charset.hpp"
#include "mcp_bridge/json_rpc.hpp"

namespace vespra::mcp_bridge {

Exchange::Exchange(ExchangeRequest request, ExchangeObserver& observer)
    : request_(std::move(request)), observer_(&observer) {}

// The handle leaves the multi before it is cleaned up. finish clears multi_, so a completed
// exchange is not removed a second time here.
Exchange::~Exchange() {
    if (multi_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
}

// When create returns an error, the unique_ptr destroys the half-built exchange, and the
// destructor frees whatever was already set up.
Result<std::unique_ptr<Exchange>> Exchange::create(ExchangeRequest request, ExchangeObserver& observer) {
    std::unique_ptr<Exchange> ex(new Exchange(std::move(request), observer));
    ex->easy_ = curl_easy_init();
    if (!ex->easy_) return make_error("cannot create an HTTP request");
    for (const auto& line : ex->request_.headers) {
        // On failure curl_slist_append returns null and leaves the existing list alone, so
        // headers_ is replaced only on success and still gets freed.
        curl_slist* grown = curl_slist_append(ex->headers_, line.c_str());
        if (!grown) return make_error("out of memory");
        ex->headers_ = grown;
    }
    CURL* h = ex->easy_;
    const auto& req = ex->request_;
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");  // an HTTP server, never a file or other scheme
    // Keeps libcurl from raising signals for timeouts or name resolution in this process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // the server is reached directly, whatever the environment says
    // Redirects are not followed: a 3xx response reaches the observer like any other final head.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    if (req.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        // libcurl reads the POST body from request_.body without copying it, so request_ must
        // outlive the transfer, which it does as a member.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    } else if (req.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, req.timeout_ms);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, ex->headers_);
    // error_text_ starts zeroed, so failure can tell whether libcurl wrote a message into it.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, ex->error_text_);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, ex.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, ex.get());
    // Lets finish map the easy handle reported by the multi back to this exchange.
    curl_easy_setopt(h, CURLOPT_PRIVATE, ex.get());
    return ex;
}

// multi_ is set only after the add succeeds, so the destructor never removes a handle that was
// never added.
Result<void> Exchange::start(CURLM* multi) {
    if (const CURLMcode rc = curl_multi_add_handle(multi, easy_); rc != CURLM_OK)
        return make_error(curl_multi_strerror(rc));
    multi_ = multi;
    return {};
}

Exchange& Exchange::finish(CURL* easy) {
    char* self = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &self);
    auto& ex = *reinterpret_cast<Exchange*>(self);
    curl_multi_remove_handle(ex.multi_, easy);
    ex.multi_ = nullptr;
    return ex;
}

std::string Exchange::failure(CURLcode rc) const {
    return error_text_[0] ? std::string(error_text_) : std::string(curl_easy_strerror(rc));
}

std::size_t Exchange::on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const std::size_t len = size * count;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    // Every status line, interim or final, resets the head state, so only the last head's headers
    // remain. Up to three digits after the first space form the status: "HTTP/1.1 404 Not Found"
    // gives 404 and reason "Not Found".
    if (line.starts_with("HTTP/")) {  // status line of a new response
        ex.status_ = 0;
        ex.reason_.clear();
        ex.content_type_.reset();
        ex.session_header_.reset();
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            long code = 0;
            std::size_t i = space + 1;
            for (; i < line.size() && i < space + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
                code = code * 10 + (line[i] - '0');
            ex.status_ = code;
            if (i < line.size() && line[i] == ' ') ex.reason_ = line.substr(i + 1, 256);  // HTTP/2 has none
        }
        return len;
    }
    if (line.empty()) {
        // A 1xx head also ends with a blank line; the 200 bound keeps it from counting. head_done_
        // stops later blank lines, such as the one after trailers, from reporting again.
        if (ex.status_ >= 200 && !ex.head_done_) {
            ex.head_done_ = true;
            ex.event_stream_ = ex.content_type_ && media_type(*ex.content_type_) == "text/event-stream";
            ex.body_wanted_ = ex.observer_->head_received(ex);
        }
        return len;
    }
    const auto colon = line.find(':');
    // Lines without a colon, and continuation lines starting with white space, are ignored.
    if (colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t') return len;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = text::trim_ascii(line.substr(colon + 1));
    // Only the first Content-Type and the first mcp-session-id of the current head are kept.
    if (!ex.content_type_ && text::iequals_ascii(name, "content-type")) ex.content_type_ = std::string(value);
    if (!ex.session_header_ && text::iequals_ascii(name, "mcp-session-id")) ex.session_header_ = std::string(value);
    return len;
}

std::size_t Exchange::on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const std::size_t len = size * count;
    // Body bytes that arrive before a final head, or after the observer declined the body, end the
    // transfer. stopped_ lets stopped_on_purpose tell this write error from a real one.
    if (!ex.head_done_ || !ex.body_wanted_) {
        ex.stopped_ = true;
        return 0;  // curl ends the transfer with a write error
    }
    if (!ex.event_stream_) {
        ex.body_.append(data, len);
        return len;
    }
    bool more = true;
    // The decoder carries partial lines between calls, so an event split across chunks comes out
    // whole on a later call.
    for (Event& event : ex.events_.feed(std::string_view(data, len))) {
        auto line = message_line(event.type, event.data);
        // The rest of a chunk that completed the exchange still goes out:
        // the server sent it before it ended the stream.
        if (line && !ex.observer_->message_received(ex, std::move(*line))) more = false;
    }
    if (!more) {
        ex.stopped_ = true;
        return 0;
    }
    return len;
}

}  // namespace vespra::mcp_bridge


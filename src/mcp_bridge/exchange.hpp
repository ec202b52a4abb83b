#pragma once
// One HTTP exchange with the MCP server on a libcurl easy handle, driven by
// the bridge's multi handle: the request, the final response head, and the
// body (kept whole, or decoded event by event as it arrives).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "common/result.hpp"
#include "mcp_bridge/event_stream.hpp"

namespace vespra::mcp_bridge {

class Exchange;

/// Receives what an exchange reads, on the bridge's thread from inside
/// curl's callbacks: it must not call into the multi handle.
class ExchangeObserver {
public:
    virtual ~ExchangeObserver() = default;
    /// The final response head arrived (interim 1xx heads are skipped).
    /// Returning false ends the transfer without reading the body.
    virtual bool head_received(Exchange& ex) = 0;
    /// One JSON-RPC message of an event-stream body, as a line. Returning
    /// false ends the transfer after the rest of the chunk at hand.
    virtual bool message_received(Exchange& ex, std::string line) = 0;
};

/// What to send.
struct ExchangeRequest {
    std::string method;                ///< POST, GET or DELETE
    std::string url;
    std::vector<std::string> headers;  ///< "Name: value" lines in order
    std::string body;                  ///< sent with POST only
    long timeout_ms = 0;               ///< 0: no limit
};

class Exchange {
public:
    /// Prepares the transfer (not yet started); fails when the HTTP client
    /// cannot be set up.
    static Result<std::unique_ptr<Exchange>> create(ExchangeRequest request, ExchangeObserver& observer);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    /// Starts the transfer on `multi`; it is taken off again when it ends
    /// or when the exchange is destroyed.
    Result<void> start(CURLM* multi);
    /// The exchange of a transfer that `multi` reported done; takes it off
    /// the multi handle.
    static Exchange& finish(CURL* easy);

    const ExchangeRequest& request() const noexcept { return request_; }
    /// Status of the final response; 0 before its head.
    long status() const noexcept { return status_; }
    /// The reason phrase of the final response's status line, as sent
    /// (at most 256 bytes; empty in HTTP/2).
    const std::string& reason() const noexcept { return reason_; }
    bool head_done() const noexcept { return head_done_; }
    const std::optional<std::string>& content_type() const noexcept { return content_type_; }
    /// The raw "mcp-session-id" value of the final response, if any.
    const std::optional<std::string>& session_header() const noexcept { return session_header_; }
    /// The body is an event stream (its messages went to the observer).
    bool event_stream() const noexcept { return event_stream_; }
    /// The whole body of a response that is not an event stream.
    const std::string& body() const noexcept { return body_; }
    /// Whether `rc` only reports that the observer ended the transfer.
    bool stopped_on_purpose(CURLcode rc) const noexcept { return stopped_ && rc == CURLE_WRITE_ERROR; }
    /// The description of a transfer that ended with `rc`.
    std::string failure(CURLcode rc) const;

private:
    Exchange(ExchangeRequest request, ExchangeObserver& observer);
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);

    ExchangeRequest request_;
    ExchangeObserver* observer_;
    CURL* easy_ = nullptr;
    curl_slist* headers_ = nullptr;
    CURLM* multi_ = nullptr;
    char error_text_[CURL_ERROR_SIZE] = {};

    long status_ = 0;
    std::string reason_;
    bool head_done_ = false;
    bool body_wanted_ = true;
    std::optional<std::string> content_type_;
    std::optional<std::string> session_header_;
    bool event_stream_ = false;
    bool stopped_ = false;
    std::string body_;
    EventStreamDecoder events_;
};

}  // namespace vespra::mcp_bridge

#pragma once
// The stdio-to-HTTP MCP bridge: every JSON-RPC line read from standard
// input is POSTed to one HTTP MCP server, and each answer goes back to
// standard output as one line. The only state is the server's session id.
//
// The pure pieces (line classification, the error reply, event-stream
// parsing, body decoding) are declared here so they can be tested alone.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vespra::mcp_bridge {

/// Session header the server hands out and expects back.
inline constexpr std::string_view SESSION_HEADER = "mcp-session-id";
/// Accept header of every POST: a streamable HTTP server may answer with
/// either a JSON body or an event stream, and refuses clients that do not
/// take both.
inline constexpr std::string_view ACCEPT_VALUE = "application/json, text/event-stream";
/// JSON-RPC error code of a failed HTTP exchange.
inline constexpr int HTTP_ERROR_CODE = -32000;

/// Whether a line is empty or holds only (Unicode) whitespace.
bool is_blank(std::string_view line);


/// What a line from the client is.
struct LineKind {
    /// The line needs an answer on standard output: it does not parse as
    /// JSON, or it is an object whose "id" is present and not null.
    bool expects_response = false;
    /// The request's "id" (null for a line that is not JSON).
    nlohmann::json id;
};

/// Classifies one line; objects without an id, a null id, arrays (batches)
/// and scalars are notifications.
LineKind classify(std::string_view line);

/// The reply written for a request whose HTTP exchange failed:
/// {"error":{"code":-32000,"message":"HTTP error: <description>"},"id":<id>,"jsonrpc":"2.0"}
/// compact, members in that order.
std::string error_reply(const nlohmann::json& id, std::string_view description);

/// Whether a response's session header value may be kept and sent back:
/// visible ASCII (space to tilde) and tabs only.
bool is_usable_session_id(std::string_view value);

/// The media type of a Content-Type value, lower-cased, without parameters.
std::string media_type(std::string_view content_type);

/// The "charset" parameter of a Content-Type value, unquoted.
std::optional<std::string> charset_param(std::string_view content_type);

/// Decodes a body to UTF-8: a byte order mark wins, then `charset`
/// (an unknown or absent label means UTF-8). Undecodable bytes become
/// U+FFFD; the byte order mark is dropped.
std::string decode_text(std::string_view bytes, std::optional<std::string_view> charset);


/// One dispatched server-sent event.
struct Event {
    std::string type;  ///< "message" when the stream named none
    std::string data;  ///< data lines joined by line feeds
    bool operator==(const Event&) const = default;
};

/// Incremental parser of a text/event-stream body. Bytes may arrive in
/// chunks of any size; events come out as soon as their blank line is seen.
class EventStreamParser {
public:
    /// Feeds the next chunk and returns the events it completed.
    std::vector<Event> feed(std::string_view bytes);

private:
    void take_line(std::string_view line, std::vector<Event>& out);

    std::string pending_;  // bytes of an unfinished line
    bool bom_checked_ = false;
    bool after_cr_ = false;  // a CR ended the last line; a following LF belongs to it
    std::string type_;
    std::string data_;
    bool has_data_ = false;
};

/// The data of an event that carries a JSON-RPC message, as one line
/// (line breaks between JSON tokens become spaces). Other events (named
/// types, empty data, data that is not a JSON object or array) give nothing.
std::optional<std::string> message_line(const Event& event);

/// Whether a message line is the response to the request with `id`.
bool is_response_to(std::string_view message, const nlohmann::json& id);

/// Runs the bridge until standard input ends; returns the exit status.
int run(const std::string& url);

}  // namespace vespra::mcp_bridge

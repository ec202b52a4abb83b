#pragma once
// The JSON-RPC rules of the bridge: what a line from the client is, the
// replies the bridge writes on its own, and what it reads from answers.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vespra::mcp_bridge {

/// JSON-RPC error code of a failed HTTP exchange.
inline constexpr int HTTP_ERROR_CODE = -32000;
/// JSON-RPC error code of a request the server refused because it no
/// longer knows the session (the code servers use for "Session not found").
inline constexpr int SESSION_EXPIRED_CODE = -32001;
/// JSON-RPC error code of a line that is not valid UTF-8.
inline constexpr int PARSE_ERROR_CODE = -32700;

/// What a line from the client is.
struct LineKind {
    /// The line needs an answer on standard output: it does not parse as
    /// JSON, or it is an object whose "id" is present and not null.
    bool expects_response = false;
    /// The request's "id" (null for a line that is not JSON).
    nlohmann::json id;
    /// The "method" of an object that names one as a string.
    std::string method;
    /// For "notifications/cancelled": the "requestId" it cancels.
    std::optional<nlohmann::json> cancels;
    /// The client's response to a server request: an id with a result or an
    /// error and no method. It needs no answer.
    bool is_response = false;
};

/// Classifies one line; objects without an id, a null id, arrays (batches),
/// scalars and responses are notifications.
LineKind classify(std::string_view line);

/// The reply written for a request whose HTTP exchange failed:
/// {"error":{"code":-32000,"message":"HTTP error: <description>"},"id":<id>,"jsonrpc":"2.0"}
/// compact, members in that order.
std::string error_reply(const nlohmann::json& id, std::string_view description);

/// The reply written for a request (a line with a method) that the server
/// answered with 404 while it carried a session id: the same shape, code -32001.
std::string session_expired_reply(const nlohmann::json& id);

/// The reply written for a line that is not valid UTF-8 (it is not sent):
/// the same shape, code -32700, id null.
std::string parse_error_reply();

/// "<status> <reason>" for error messages; the reason the server gave,
/// made printable and bounded, or the standard one when it gave none.
std::string status_text(long status, std::string_view reason);

/// The first non-blank line of an answer body that is not a message, made
/// printable and cut to a bounded length, for an error message.
std::string first_line_excerpt(std::string_view text);

/// Whether a value the server handed out (session id, protocol version)
/// may be kept and sent back: visible ASCII (space to tilde) and tabs only.
bool is_usable_header_value(std::string_view value);

/// A JSON object or array as one compact line: the white space between its
/// tokens goes, everything else (member order, duplicate members, numbers
/// and escapes as written) stays byte for byte. Scalars and text that is
/// not JSON give nothing.
std::optional<std::string> compact_message(std::string_view text);

/// The data of an event that carries a JSON-RPC message, as one compact
/// line. Other events (named types, empty data, data that is not a JSON
/// object or array) give nothing.
std::optional<std::string> message_line(std::string_view type, std::string_view data);

/// Whether a message (or any message of a batch) is the response (result
/// or error) to the request `id`.
bool is_response_to(std::string_view message, const nlohmann::json& id);

/// The "protocolVersion" of a successful answer to the initialize request
/// `id`, when it is a usable header value.
std::optional<std::string> negotiated_version(std::string_view message, const nlohmann::json& id);

}  // namespace vespra::mcp_bridge

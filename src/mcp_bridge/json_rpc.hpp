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
};

/// Classifies one line; objects without an id, a null id, arrays (batches)
/// and scalars are notifications.
LineKind classify(std::string_view line);

/// The reply written for a request whose HTTP exchange failed:
/// {"error":{"code":-32000,"message":"HTTP error: <description>"},"id":<id>,"jsonrpc":"2.0"}
/// compact, members in that order.
std::string error_reply(const nlohmann::json& id, std::string_view description);

/// The reply written for a request (a line with a method) that the server
/// answered with 404 while it carried a session id: the same shape, code -32001.
std::string session_expired_reply(const nlohmann::json& id);

/// Whether a value the server handed out (session id, protocol version)
/// may be kept and sent back: visible ASCII (space to tilde) and tabs only.
bool is_usable_header_value(std::string_view value);

/// The data of an event that carries a JSON-RPC message, as one line
/// (line breaks between JSON tokens become spaces). Other events (named
/// types, empty data, data that is not a JSON object or array) give nothing.
std::optional<std::string> message_line(std::string_view type, std::string_view data);

/// Whether a message is the response (result or error) to the request `id`.
bool is_response_to(std::string_view message, const nlohmann::json& id);

/// The "protocolVersion" of a successful answer to the initialize request
/// `id`, when it is a usable header value.
std::optional<std::string> negotiated_version(std::string_view message, const nlohmann::json& id);

}  // namespace vespra::mcp_bridge

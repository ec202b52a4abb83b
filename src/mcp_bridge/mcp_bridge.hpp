#pragma once
// The stdio-to-HTTP MCP bridge: every JSON-RPC line read from standard
// input is POSTed to one HTTP MCP server as soon as it is read, and each
// answer (or each message of an event-stream answer) goes back to standard
// output as one line as soon as it arrives. The state is the server's
// session id and the protocol version it agreed to.
//
// The pieces live in their own headers: `event_stream.hpp` (the event-stream
// decoder), `charset.hpp` (body decoding), `json_rpc.hpp` (line rules and
// the bridge's own replies), `exchange.hpp` (one HTTP exchange).

#include <chrono>
#include <cstddef>
#include <string>

namespace vespra::mcp_bridge {

/// The bounds of one run.
struct BridgeLimits {
    /// Requests in flight at once; requests read past it wait.
    std::size_t max_in_flight = 32;
    /// Notifications and responses in flight at once. They have a bound of
    /// their own, so that they never wait behind requests (a cancellation
    /// is needed most when every request slot is taken).
    std::size_t max_other_in_flight = 32;
    /// Lines read and not yet sent; standard input is not read past it.
    std::size_t max_waiting = 1024;
    std::size_t max_waiting_bytes = std::size_t{64} << 20;
    /// How long the end of input waits for the exchanges still in flight.
    std::chrono::milliseconds drain = std::chrono::seconds(30);
    /// Limit of the closing DELETE of the session.
    std::chrono::milliseconds end_session = std::chrono::seconds(5);
};

/// Runs the bridge until standard input ends (then ends the session on the
/// server); returns the exit status.
int run(const std::string& url, const BridgeLimits& limits = {});

}  // namespace vespra::mcp_bridge

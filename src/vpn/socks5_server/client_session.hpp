#pragma once
// One SOCKS5 client from its greeting to the end of its relay: method
// selection and the CONNECT request, the connection through the tunnel's
// stack, then the relay between the client's socket and the stack's
// connection. The server's loop accepts clients and hands each one to
// `serve_client`; what a session needs of the server comes through
// SessionHost.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.hpp"
#include "vpn/stack/stack.hpp"

namespace vespra::vpn::socks5_server {

/// Read size while negotiating.
inline constexpr std::size_t NEGOTIATION_READ_SIZE = 512;
/// Largest read from a client at once while relaying (the stack takes at
/// most 64 KiB per write).
inline constexpr std::size_t RELAY_READ_SIZE = 65536;
/// Local ports drawn for one connection before the stack's refusal stands.
/// Ports a connection closed from our side holds in TIME_WAIT (60 s) stay
/// taken towards its peer: a client churning through one target at 500
/// connections a second keeps over half of the 50,000 taken, and 8 draws
/// then failed for 3% of its connections. A draw costs a walk over the
/// stack's connections; one free port in ten still fails 64 draws only
/// once in a thousand.
inline constexpr int LOCAL_PORT_DRAWS = 64;
/// How long a client has, from its connection, to send its greeting and
/// its whole request; then it is closed without a reply. A client that
/// connects and never speaks would otherwise hold its descriptor for ever.
inline constexpr std::chrono::milliseconds NEGOTIATION_TIME_LIMIT{60'000};

/// What a session uses of the server around it. All calls come from the
/// server's one thread.
class SessionHost {
public:
    /// The tunnel's stack, where the session's connection lives.
    virtual stack::Interface& stack() = 0;
    /// Has what the stack queued leave soon: once the caller has run to its
    /// next wait, so that the packets of one burst leave together.
    virtual void send_soon() = 0;
    /// A local port for a new connection through the stack (10000 to 59999).
    virtual std::uint16_t draw_local_port() = 0;
    /// A buffer for client reads that are handed to the stack at once; one
    /// serves every session.
    virtual std::span<std::uint8_t> scratch() = 0;

protected:
    ~SessionHost() = default;
};

/// The server's settings a session follows.
struct SessionSettings {
    /// The listener's own port, named in the success reply.
    std::uint16_t listener_port = 0;
    /// Names go to the tunnel's name servers (else the host's resolver).
    bool tunnel_dns = false;
    /// Time from the connection to a complete request.
    std::chrono::milliseconds negotiation_limit = NEGOTIATION_TIME_LIMIT;
};

/// Why a session ended before its relay; `message` says it for people.
struct SessionError {
    enum class Kind {
        client_closed,        ///< the client closed or failed before the relay
        not_served,           ///< not SOCKS5, not CONNECT, or an unknown address type: closed without a reply
        negotiation_timeout,  ///< no complete request within the limit: closed without a reply
        unresolved,           ///< the name did not resolve: host-unreachable reply
        stack_refused,        ///< the stack would not start the connection: connection-refused reply
        target_refused,       ///< the connection through the tunnel ended before it was up: connection-refused reply
    };
    Kind kind = Kind::client_closed;
    std::string message;
    const std::string& display() const noexcept { return message; }
};

/// Serves one accepted client to its end. Success once the relay ran
/// (however it ended); otherwise why the client was let go, after the
/// reply due to it. The host is kept alive while the session runs.
boost::asio::awaitable<Result<void, SessionError>> serve_client(boost::asio::ip::tcp::socket client,
                                                                std::shared_ptr<SessionHost> host,
                                                                SessionSettings settings);

/// An address in the stack's form, and back.
stack::IpAddress to_stack(const boost::asio::ip::address& address);
boost::asio::ip::address from_stack(const stack::IpAddress& address);

}  // namespace vespra::vpn::socks5_server

#pragma once
// The user-space TCP/IP stack as the SOCKS5 server sees it: one interface
// on an IP-medium device with one address, TCP sockets kept in a set by
// handle, a DNS client that asks through the tunnel, and the calls that
// move packets and time into the stack.
//
// The stack has no thread of its own: every call runs it on the caller's
// thread, and all calls come from one thread (the server's event loop).
// Sockets report what happened to them (connected, bytes received, room to
// send, the peer's FIN, a reset) through their wake function, which runs
// inside stack calls and must only hand off.
//
// This header deliberately names no type of the stack itself: its
// headers clash with the system's socket headers and stay in stack.cpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace vespra::vpn::stack {

/// One IP packet without a link-layer header.
using Packet = std::vector<std::uint8_t>;

/// An IPv4 address (first four bytes) or an IPv6 address, network order.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    bool operator==(const IpAddress&) const = default;
};

/// The standard TCP states.
enum class TcpState { Closed, Listen, SynSent, SynReceived, Established, FinWait1, FinWait2, CloseWait, Closing, LastAck, TimeWait };

/// The state's name for logs ("Established", ...).
const char* state_name(TcpState state);

/// A TCP socket's place in the interface's socket set.
struct SocketHandle {
    std::uint64_t value = 0;
    bool operator==(const SocketHandle&) const = default;
};

/// Tells a socket's owner that something changed; runs inside stack calls.
using Wake = std::function<void()>;

/// Name servers the DNS client can hold.
inline constexpr std::size_t MAX_DNS_SERVERS = 4;

/// True when `earlier` and `later` are bare acknowledgements (TCP, no
/// data, no options, only the ACK flag) of the same connection and
/// `later` acknowledges more: `earlier` tells the peer nothing `later`
/// does not. Acknowledgements with SACK blocks or a FIN never are.
bool acknowledgement_supersedes(std::span<const std::uint8_t> later, std::span<const std::uint8_t> earlier);

/// One interface with its socket set; see the file comment.
class Interface {
public:
    /// Brings the stack up (once per process) and adds an interface with
    /// the given MTU and no address.
    static Result<std::unique_ptr<Interface>> create(std::size_t mtu);
    ~Interface();
    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;

    /// Gives the interface its one address with a prefix length.
    Result<void> set_address(const IpAddress& address, std::uint8_t prefix);
    /// Sends every IPv4 destination outside the interface's network to `gateway`.
    Result<void> add_default_ipv4_route(const IpAddress& gateway);

    /// Called whenever the stack has sent a packet into an empty output
    /// queue, so that the owner schedules one `poll`.
    void set_output_ready(Wake wake);

    /// Adds a TCP socket; `wake` runs on every event of its connection.
    SocketHandle add_tcp_socket(Wake wake = {});
    /// Takes the socket out of the set. A connection still open is closed
    /// in the background: bytes already queued and the FIN still go out
    /// (a reset instead when received bytes were left unread).
    void remove_socket(SocketHandle handle);

    /// Why the stack refused a connect; `message` says it for people.
    struct ConnectError {
        enum class Kind {
            local_port_taken,  ///< another connection holds the local port: draw another
            refused,           ///< anything else
        };
        Kind kind = Kind::refused;
        std::string message;
    };
    /// Starts connecting to `address`:`port` from `local_port`; the source
    /// address is the interface's.
    Result<void, ConnectError> connect(SocketHandle handle, const IpAddress& address, std::uint16_t port,
                                       std::uint16_t local_port);
    /// The socket's TCP state (Closed once the connection is gone).
    TcpState state(SocketHandle handle) const;
    /// True in Established or CloseWait with room in the send buffer.
    bool can_send(SocketHandle handle) const;
    /// Room in the send buffer for the next `enqueue`, in bytes (at most 64 KiB).
    std::size_t send_room(SocketHandle handle) const;
    /// Queues `bytes` for sending and sends what the windows allow; callers
    /// stay within `send_room` (bytes beyond it are not taken). Returns the
    /// bytes taken.
    std::size_t enqueue(SocketHandle handle, std::span<const std::uint8_t> bytes);
    /// Ends the sending side (FIN after the queued bytes); receiving goes on.
    void shutdown_send(SocketHandle handle);
    /// True when received bytes wait in the socket.
    bool has_received(SocketHandle handle) const;
    /// Bytes waiting in the socket.
    std::size_t received_size(SocketHandle handle) const;
    /// The next contiguous run of received bytes. Valid until the next
    /// `discard_received` or `remove_socket`.
    std::span<const std::uint8_t> peek_received(SocketHandle handle) const;
    /// Up to `runs.size()` runs of received bytes, in order; returns how many.
    std::size_t peek_received(SocketHandle handle, std::span<std::span<const std::uint8_t>> runs) const;
    /// Drops the first `count` received bytes and opens the window by as much.
    void discard_received(SocketHandle handle, std::size_t count);
    /// True once the peer's FIN has arrived (its bytes before it are all
    /// in the socket or already taken).
    bool peer_finished(SocketHandle handle) const;
    /// True when the connection ended without both sides finishing: reset
    /// by the peer, timed out, or aborted.
    bool failed(SocketHandle handle) const;
    /// Closes the connection (FIN after the queued bytes); the socket then
    /// reports Closed.
    void close(SocketHandle handle);
    /// Resets the connection (queued bytes dropped); the socket then reports
    /// Closed. Nothing happens to one already gone.
    void abort(SocketHandle handle);

    /// Sets the DNS client's servers, in order of preference.
    Result<void> set_dns_servers(std::span<const IpAddress> servers);
    /// The answer of one look-up: an address, or none (no such name, no
    /// answer from any server, or a malformed name).
    using Resolved = std::function<void(std::optional<IpAddress>)>;
    /// Looks `name` up through the DNS client: an A record, or AAAA when
    /// the interface's address is IPv6; literal addresses and names in the
    /// cache answer at once. `done` runs exactly once, inside this call or
    /// a later stack call, unless the look-up is cancelled first. Returns
    /// an id for `cancel_lookup`.
    std::uint64_t resolve(const std::string& name, Resolved done);
    /// Forgets a look-up whose answer is no longer wanted.
    void cancel_lookup(std::uint64_t id);

    /// The output gate: while `packets` or more bulk packets wait (those
    /// the stack has sent since the last poll, plus what
    /// `queued_elsewhere` counts: the owner's paced queue), new TCP data
    /// stays in its connection's send queue; segments sent again,
    /// acknowledgements and the rest go at once. Keeps the queue behind
    /// the pacer short, so that a retransmission reaches the peer a round
    /// trip after the loss was seen, not behind a window of new data, and
    /// the connection's data in flight is what the path holds. 0: no gate.
    void set_output_limit(std::size_t packets, std::function<std::size_t()> queued_elsewhere);
    /// The owner's queue went down: data held back by the gate goes now,
    /// as far as it lets.
    void resume_output();

    /// Feeds one IP packet from the peer to the stack (only TCP and UDP
    /// addressed to the interface; the rest is dropped).
    void input(std::span<const std::uint8_t> packet);
    /// Feeds every packet of `rx_queue` to the stack and appends what the
    /// stack sent since the last poll to `tx_queue`.
    void poll(std::deque<Packet>& rx_queue, std::deque<Packet>& tx_queue);
    /// Runs the stack's timers that are due; returns the milliseconds until
    /// the next one.
    std::uint32_t run_timers();
    /// A connection's retransmission timer fired: how long it had gone
    /// without progress.
    struct RetransmissionTimeout {
        SocketHandle handle;
        std::uint16_t local_port = 0;
        std::uint16_t remote_port = 0;
        /// Retransmissions since the last acknowledgement of new data, this one included.
        unsigned retransmissions = 0;
        /// Time since the last acknowledgement of new data, or since the
        /// connection had anything to send when nothing was in flight.
        std::uint64_t stalled_us = 0;
        /// The timer's next period, backed off.
        std::uint32_t next_timeout_ms = 0;
        /// The connection's SYN, not data, was retransmitted.
        bool connecting = false;
    };
    using TimeoutObserver = std::function<void(const RetransmissionTimeout&)>;
    /// Called inside `run_timers` for every retransmission timeout of a
    /// socket in the set (for the owner's debug log); must only hand off.
    void set_timeout_observer(TimeoutObserver observer);

    /// Losses seen so far: each time a connection cut its window (a fast
    /// retransmit, or the first timeout of a loss).
    std::uint64_t congestion_events() const;
    /// Bytes per second to pace the sending connections at, from their
    /// path models; 0 while one of them has no estimate yet.
    double pacing_rate();

    /// Replaces the stack's clock (milliseconds) with a fixed value, for
    /// tests that step time; nullopt returns to the monotonic clock.
    static void set_manual_clock(std::optional<std::uint32_t> now_ms);
    /// The stack's clock now, in milliseconds.
    static std::uint32_t now_ms();
    /// The same clock in microseconds.
    static std::uint64_t now_us();

    struct Impl;

private:
    explicit Interface(std::unique_ptr<Impl> impl);
    /// Starts the look-ups that wait for room in the DNS client, in order.
    void start_waiting_lookups();
    void probe_tails();
    std::unique_ptr<Impl> impl_;
};

}  // namespace vespra::vpn::stack

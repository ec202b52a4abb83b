#pragma once
// The user-space TCP/IP stack as the SOCKS5 server sees it: one interface
// on an IP-medium device with one address, TCP sockets kept in a set by
// handle, and a poll that moves packets between the device's queues and
// the stack.
//
// The stack underneath runs its own timer thread (retransmissions,
// delayed acknowledgements); packets it sends from there wait inside the
// interface until the next poll hands them to the device. Every call
// takes the stack's core lock for its duration, so the interface may be
// used from any thread, one call at a time.
//
// This header deliberately names no type of the stack itself: its
// headers clash with the system's socket headers and stay in stack.cpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace vespra::vpn::stack {

/// One IP packet without a link-layer header.
using Packet = std::vector<std::uint8_t>;

/// An IPv4 address (first four bytes) or an IPv6 address, network order.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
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

    /// Adds a TCP socket with the given receive and send buffer sizes.
    SocketHandle add_tcp_socket(std::size_t receive_buffer, std::size_t send_buffer);
    /// Takes the socket out of the set. A connection still open is closed
    /// in the background: bytes already enqueued and the FIN still go out.
    void remove_socket(SocketHandle handle);

    /// Starts connecting to `address`:`port` from `local_port`; the source
    /// address is the interface's. The error text says why the stack refused.
    Result<void> connect(SocketHandle handle, const IpAddress& address, std::uint16_t port, std::uint16_t local_port);
    /// The socket's TCP state (Closed once the connection is gone).
    TcpState state(SocketHandle handle) const;
    /// True in Established or CloseWait with room in the send buffer.
    bool can_send(SocketHandle handle) const;
    /// Free room in the send buffer, in bytes.
    std::size_t send_room(SocketHandle handle) const;
    /// Queues `bytes` for sending; callers stay within `send_room`.
    void enqueue(SocketHandle handle, std::span<const std::uint8_t> bytes);
    /// True when received bytes wait in the socket.
    bool has_received(SocketHandle handle) const;
    /// The next contiguous run of received bytes (up to the end of the
    /// receive ring). Valid until the next `discard` or `remove_socket`.
    std::span<const std::uint8_t> peek_received(SocketHandle handle) const;
    /// Drops the first `count` received bytes and opens the window by as much.
    void discard_received(SocketHandle handle, std::size_t count);
    /// Closes the connection (FIN after the queued bytes); the socket then
    /// reports Closed.
    void close(SocketHandle handle);

    /// Feeds every packet of `rx_queue` to the stack (only TCP addressed to
    /// the interface; the rest is dropped), lets every socket send, and appends
    /// what the stack sent since the last poll to `tx_queue`. `now_micros`
    /// is the caller's wall clock; the stack keeps its own timers.
    void poll(std::uint64_t now_micros, std::deque<Packet>& rx_queue, std::deque<Packet>& tx_queue);

    struct Impl;

private:
    explicit Interface(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vespra::vpn::stack

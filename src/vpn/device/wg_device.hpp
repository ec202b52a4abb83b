#pragma once
// The virtual IP device between the user-space TCP/IP stack and the
// WireGuard session: two packet queues, the peer's address, the session
// behind its lock and the one UDP socket. Its three steps are driven by
// the SOCKS5 server's loop.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "vpn/device/peer_watch.hpp"
#include "vpn/device/tunnel_device.hpp"
#include "vpn/wireguard/engine.hpp"

namespace vespra::vpn {

/// The engine session shared between the device and start-up code. Every
/// use takes the lock; an exception while it is held breaks the lock for
/// good, and later uses are fatal internal errors.
class SharedTunnel {
public:
    explicit SharedTunnel(std::unique_ptr<wireguard::Tunnel> tunnel) : tunnel_(std::move(tunnel)) {}

    /// Runs `fn` on the session under the lock.
    template <class Fn>
    auto with_lock(Fn&& fn) -> decltype(fn(std::declval<wireguard::Tunnel&>())) {
        std::lock_guard lock(mutex_);
        if (broken_) lock_broken();
        try {
            return fn(*tunnel_);
        } catch (...) {
            broken_ = true;
            throw;
        }
    }

private:
    [[noreturn]] static void lock_broken();

    std::mutex mutex_;
    bool broken_ = false;
    std::unique_ptr<wireguard::Tunnel> tunnel_;
};

/// The tunnel device; see the file comment. The peer's endpoint follows
/// the source of its latest authenticated datagram, and an endpoint given
/// by host name is looked up again while handshakes go unanswered
/// (PeerWatch's rules); the changes are logged once each.
struct WgDevice {
    using Packet = std::vector<std::uint8_t>;

    std::deque<Packet> rx_queue;
    std::deque<Packet> tx_queue;
    /// Small packets of the stack (acknowledgements), sent ahead of `tx_queue`.
    std::deque<Packet> tx_urgent;
    boost::asio::ip::udp::endpoint endpoint;
    std::shared_ptr<SharedTunnel> tunnel;
    std::shared_ptr<boost::asio::ip::udp::socket> socket;

    /// Device MTU reported to the stack (the configuration's MTU is not used).
    static constexpr std::size_t MTU = 1420;
    /// Datagrams moved per system call in each direction.
    static constexpr std::size_t BATCH = 64;

    /// Reads the datagrams waiting on the (non-blocking) socket, at most
    /// `max_batches` system calls' worth, and queues the packets they carry
    /// on `rx_queue`. Returns false once the socket had nothing more.
    bool pump_wg_to_rx(std::size_t max_batches = 1);
    /// Encrypts and sends every packet of `tx_urgent`, then at most
    /// `max_datagrams` of `tx_queue`. Returns false when the socket's buffer
    /// is full: datagrams already encrypted stay for the next call, ahead
    /// of the rest.
    bool flush_tx_queue(std::size_t max_datagrams = SIZE_MAX);
    /// True while packets wait to be sent.
    bool has_unsent() const { return !unsent_.empty() || !tx_urgent.empty() || !tx_queue.empty(); }
    /// Lets the engine run its timers and sends what it asks for; then
    /// logs what changed about the peer and looks its name up again when due.
    void tick_timers();
    /// Remembers the endpoint's text as written; when it names a host, the
    /// name is looked up again while handshakes fail. Logs that policy.
    void follow_endpoint_name(std::string_view endpoint_text);
    /// The peer's state as the log last told it.
    PeerWatch::Health health() const { return watch_.health(); }

    /// The stack's receive side: the oldest decrypted packet, if any.
    std::optional<Packet> receive();
    /// The stack's transmit side: queues one packet for encryption.
    void transmit(Packet packet) { tx_queue.push_back(std::move(packet)); }

private:
    // A look-up of the endpoint's name, shared with its completion handler.
    struct Lookup {
        bool pending = false;
        bool done = false;
        boost::system::error_code error;
        std::vector<boost::asio::ip::udp::endpoint> results;
    };

    void send_now(std::span<const std::uint8_t> datagram);
    void send_to(std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& to);
    void heard_from(const boost::asio::ip::udp::endpoint& source, PeerWatch::Instant now);
    void start_lookup();
    void finish_lookup();
    void encrypt(Packet packet);
    Packet take_buffer(std::size_t size);

    std::vector<Packet> receive_buffers_;
    Packet engine_buffer_;
    std::deque<Packet> unsent_;  // encrypted, in counter order, waiting for the socket
    std::vector<Packet> spare_;  // buffers to reuse
    PeerWatch watch_;
    std::optional<HostPort> endpoint_name_;
    std::shared_ptr<boost::asio::ip::udp::resolver> resolver_;
    std::shared_ptr<Lookup> lookup_;
    bool lookup_failing_ = false;
    std::uint64_t send_failures_ = 0;  // datagrams failed since the last that went
};

}  // namespace vespra::vpn

#pragma once
// The WireGuard protocol engine for one peer, without any I/O: it takes
// datagrams from the network, IP packets from the tunnel and the current
// time, and returns datagrams to send, packets to deliver and its next
// deadline. Every entry point writes into a buffer the caller provides.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vpn/wireguard/crypto.hpp"
#include "vpn/wireguard/noise.hpp"
#include "vpn/wireguard/replay_window.hpp"
#include "vpn/wireguard/timers.hpp"

namespace vespra::vpn::wireguard {

/// Why the engine refused something. `debug_name` gives its name.
enum class WireGuardError : std::uint8_t {
    DestinationBufferTooSmall,  ///< the output buffer cannot hold the result
    IncorrectPacketLength,      ///< a message of a known type with the wrong size
    UnexpectedPacket,           ///< a response or cookie with no handshake in flight
    WrongPacketType,            ///< an unknown message type
    WrongIndex,                 ///< the receiver index names no session of ours
    WrongKey,                   ///< an initiation that does not authenticate to our keys
    InvalidTai64nTimestamp,     ///< an initiation that is not newer than the last one
    InvalidMac,                 ///< mac1 (or a cookie's tag) does not verify
    InvalidAeadTag,             ///< a handshake or data message does not decrypt
    InvalidCounter,             ///< a counter beyond the message limit
    DuplicateCounter,           ///< a replayed or too old transport counter
    InvalidPacket,              ///< decrypted data that is not an IPv4 or IPv6 packet
    NoCurrentSession,           ///< nothing to send with
    ConnectionExpired,          ///< the session has expired
    UnderLoad,                  ///< an initiation without a valid cookie while under load
    InvalidPeerKey,             ///< the peer's public key is a low-order point
};

/// The name of an engine error, as shown in logs.
std::string_view debug_name(WireGuardError e);

/// What an engine call asks its caller to do.
struct TunnResult {
    enum class Kind { done, err, write_to_network, write_to_tunnel_v4, write_to_tunnel_v6 };
    Kind kind = Kind::done;
    /// The datagram or packet, inside the caller's buffer.
    std::span<std::uint8_t> packet;
    WireGuardError error{};
    /// Set by `decapsulate` when the datagram proved to come from the peer
    /// (a handshake message that verified, or transport data that decrypted
    /// under a current session and was no replay): its source may become
    /// the peer's endpoint.
    bool authenticated = false;

    static TunnResult done() { return {}; }
    static TunnResult err(WireGuardError e) { return {Kind::err, {}, e, false}; }
    static TunnResult network(std::span<std::uint8_t> p) { return {Kind::write_to_network, p, {}, false}; }
};

/// Wall-clock and monotonic time of one call.
struct Time {
    Instant mono;
    std::int64_t unix_nanos;  // for handshake timestamps
    static Time now();
};

/// Counters for tests and diagnostics.
struct TunnelStats {
    std::uint64_t handshakes_completed = 0;
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_received = 0;
    std::uint64_t cookies_received = 0;
};

/// One peer's protocol state: handshake, sessions, cookie and timers.
class Tunnel {
public:
    /// Handshake initiations per second above which mac2 (a cookie) is required.
    static constexpr unsigned HANDSHAKE_RATE_LIMIT = 100;
    /// Packets held while no session can carry them.
    static constexpr std::size_t MAX_QUEUED_PACKETS = 256;

    /// Creates the engine; fails only for a peer key that is a low-order point.
    static std::unique_ptr<Tunnel> create(const Key& static_private, const PublicKey& peer_public,
                                          const std::optional<Key>& preshared_key,
                                          std::optional<std::uint16_t> persistent_keepalive, std::uint32_t index,
                                          WireGuardError* error = nullptr);

    /// Starts a handshake unless one went out less than REKEY_TIMEOUT ago
    /// (or always with `force_resend`).
    TunnResult format_handshake_initiation(std::span<std::uint8_t> out, bool force_resend, const Time& now);
    /// Handles one datagram from the peer. An empty datagram releases the
    /// next packet queued while no session was ready.
    TunnResult decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out, const Time& now);
    /// Encrypts one IP packet, or queues it and starts a handshake.
    TunnResult encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out, const Time& now);
    /// Runs the timer policy: keepalives, retries, rekeys and expiry.
    TunnResult update_timers(std::span<std::uint8_t> out, const Time& now);

    /// Convenience forms that read the clocks.
    TunnResult format_handshake_initiation(std::span<std::uint8_t> out, bool force_resend) {
        return format_handshake_initiation(out, force_resend, Time::now());
    }
    TunnResult decapsulate(std::span<const std::uint8_t> d, std::span<std::uint8_t> out) {
        return decapsulate(d, out, Time::now());
    }
    TunnResult encapsulate(std::span<const std::uint8_t> p, std::span<std::uint8_t> out) {
        return encapsulate(p, out, Time::now());
    }
    TunnResult update_timers(std::span<std::uint8_t> out) { return update_timers(out, Time::now()); }

    /// The latest time by which `update_timers` should run again.
    Instant next_deadline(Instant now) const;
    /// True when a session can carry data now.
    bool has_session() const { return current_ != nullptr; }
    /// When the first initiation of the handshake now in flight went out,
    /// if nothing has come from the peer since.
    std::optional<Instant> handshake_unanswered_since() const { return timers_.handshake_unanswered_since(); }
    /// When data first went out after the last datagram from the peer, if
    /// nothing has come from the peer since.
    std::optional<Instant> data_unanswered_since() const { return timers_.data_unanswered_since(); }
    const TunnelStats& stats() const { return stats_; }
    /// Replaces the under-load decision (tests use this to force cookies).
    void set_under_load_for_testing(bool on) { forced_under_load_ = on; }

    ~Tunnel();

private:
    struct Session;
    Tunnel();

    TunnResult dispatch(std::span<const std::uint8_t> d, std::span<std::uint8_t> out, const Time& now);
    void heard_from_peer(const Time& now);
    TunnResult handle_initiation(std::span<const std::uint8_t> d, std::span<std::uint8_t> out, const Time& now);
    TunnResult handle_response(std::span<const std::uint8_t> d, std::span<std::uint8_t> out, const Time& now);
    TunnResult handle_cookie(std::span<const std::uint8_t> d, const Time& now);
    TunnResult handle_data(std::span<const std::uint8_t> d, std::span<std::uint8_t> out, const Time& now);
    TunnResult new_initiation(std::span<std::uint8_t> out, const Time& now);
    TunnResult seal(Session& s, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out, const Time& now);
    TunnResult release_queued(std::span<std::uint8_t> out, const Time& now);
    bool under_load(const Time& now);
    Mac cookie_for_source(const Time& now);
    std::uint32_t next_index();
    Session* find_session(std::uint32_t local_index);
    void drop_sessions();

    PeerKeys keys_;
    std::uint32_t index_ = 0;
    Timers timers_;
    std::optional<HandshakeChain> handshake_;  // initiator side, in flight
    std::optional<Mac> last_mac1_sent_;
    std::optional<Mac> cookie_;
    Instant cookie_received_{};
    std::optional<Timestamp> last_timestamp_;  // newest initiation seen from the peer
    std::int64_t last_initiation_stamp_ = 0;   // our newest initiation's time
    std::unique_ptr<Session> current_;
    std::unique_ptr<Session> previous_;
    std::unique_ptr<Session> next_;  // responder side, until the peer's first data
    std::deque<std::vector<std::uint8_t>> queue_;
    // Under-load accounting and the secret behind the cookies we hand out.
    Instant rate_window_start_{};
    unsigned initiations_in_window_ = 0;
    Key cookie_secret_;
    Instant cookie_secret_made_{};
    bool cookie_secret_set_ = false;
    bool forced_under_load_ = false;
    bool heard_now_ = false;  // the datagram being decapsulated authenticated
    TunnelStats stats_;
};

}  // namespace vespra::vpn::wireguard

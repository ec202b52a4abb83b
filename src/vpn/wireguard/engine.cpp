/*
 * Implements the per-peer WireGuard engine: `decapsulate` reads the little-endian message type and
 * routes each datagram to a handler, `encapsulate` seals outgoing IP packets, and `update_timers`
 * acts on whatever `Timers` reports as due. As initiator, `new_initiation` stores the pending
 * `handshake_` and `handle_response` turns it into `current_`. As responder, `handle_initiation`
 * parks the new session in `next_`, and the first transport message that decrypts under it
 * promotes it to `current_`. The three session slots, the packet queue, the cookie state and the
 * timers are shared by all entry points, and every result is written into the caller's `out`
 * buffer.
 */
#include "vpn/wireguard/engine.hpp"

#include <algorithm>
#include <cstring>

namespace vespra::vpn::wireguard {

// One set of transport keys with its two indices, its send nonce and its replay window; `created`
// drives the time limits.
struct Tunnel::Session {
    // The two `AeadContext`s are built from `keys.send` and `keys.receive`, so each direction
    // keeps its own cipher context for the life of the session.
    Session(std::uint32_t local, std::uint32_t remote, const TransportKeys& keys, Instant now, bool by_initiator)
        : local_index(local), remote_index(remote), send(keys.send), receive(keys.receive), created(now),
          initiator(by_initiator) {}

    std::uint32_t local_index;
    std::uint32_t remote_index;
    AeadContext send;
    AeadContext receive;
    // The nonce for the next outgoing message; `seal` post-increments it, so the first packet uses
    // 0.
    std::uint64_t send_counter = 0;
    ReplayWindow replay;
    Instant created;
    bool initiator;

    // Both limits must hold. A session at `REJECT_AFTER_TIME` age, or one whose counter has
    // reached `REJECT_AFTER_MESSAGES`, stops sending, and `encapsulate` then queues instead.
    bool can_send(Instant now) const {
        return now - created < REJECT_AFTER_TIME && send_counter < REJECT_AFTER_MESSAGES;
    }
};

namespace {

// Views a whole message struct as raw bytes so that `write_macs` can fill its mac fields in place.
template <class M>
MutableBytes mutable_bytes(M& m) {
    return {reinterpret_cast<std::uint8_t*>(&m), sizeof(M)};
}

// Copies the struct to the front of `out` and returns that prefix; callers check `out` is large
// enough first.
template <class M>
TunnResult emit(const M& m, std::span<std::uint8_t> out) {
    std::memcpy(out.data(), &m, sizeof(M));
    return TunnResult::network(out.first(sizeof(M)));
}

// Reads a big-endian 16-bit field, the byte order of the IP header lengths.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

std::string_view debug_name(WireGuardError e) {
    switch (e) {
        case WireGuardError::DestinationBufferTooSmall: return "DestinationBufferTooSmall";
        case WireGuardError::IncorrectPacketLength: return "IncorrectPacketLength";
        case WireGuardError::UnexpectedPacket: return "UnexpectedPacket";
        case WireGuardError::WrongPacketType: return "WrongPacketType";
        case WireGuardError::WrongIndex: return "WrongIndex";
        case WireGuardError::WrongKey: return "WrongKey";
        case WireGuardError::InvalidTai64nTimestamp: return "InvalidTai64nTimestamp";
        case WireGuardError::InvalidMac: return "InvalidMac";
        case WireGuardError::InvalidAeadTag: return "InvalidAeadTag";
        case WireGuardError::InvalidCounter: return "InvalidCounter";
        case WireGuardError::DuplicateCounter: return "DuplicateCounter";
        case WireGuardError::InvalidPacket: return "InvalidPacket";
        case WireGuardError::NoCurrentSession: return "NoCurrentSession";
        case WireGuardError::ConnectionExpired: return "ConnectionExpired";
        case WireGuardError::UnderLoad: return "UnderLoad";
        case WireGuardError::InvalidPeerKey: return "InvalidPeerKey";
    }
    // Reached only for a value outside the named enumerators.
    return "Unknown";
}

// Pairs the monotonic clock, which the timers use, with wall-clock nanoseconds, which only
// handshake timestamps use.
Time Time::now() {
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    return {Clock::now(), std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count()};
}

Tunnel::Tunnel() : timers_(std::nullopt) {}
Tunnel::~Tunnel() = default;

std::unique_ptr<Tunnel> Tunnel::create(const Key& static_private, const PublicKey& peer_public,
                                       const std::optional<Key>& preshared_key,
                                       std::optional<std::uint16_t> persistent_keepalive, std::uint32_t index,
                                       WireGuardError* error) {
    // The constructor is private, so `make_unique` cannot reach it.
    std::unique_ptr<Tunnel> t(new Tunnel());
    // Without a preshared key, a default-constructed `Key` is passed in its place.
    t->keys_ = PeerKeys::make(static_private, peer_public, preshared_key ? *preshared_key : Key());
    // An empty `static_static` is reported as `InvalidPeerKey`; `error` may be null, and then only
    // the null return signals the failure.
    if (!t->keys_.static_static) {
        if (error) *error = WireGuardError::InvalidPeerKey;
        return nullptr;
    }
    t->index_ = index;
    // The timers start only once the keys have proved usable.
    t->timers_ = Timers(persistent_keepalive);
    return t;
}

std::uint32_t Tunnel::next_index() {
    // The session index picks the top byte; the rest is random so that
    // indices do not reveal how many handshakes were made.
    std::uint8_t r[3];
    random_bytes(r);
    // For example, `index_` 5 and random bytes AA BB CC give 0x05AABBCC. Only the low 8 bits of
    // `index_` survive the shift.
    return (index_ << 24) | (std::uint32_t{r[0]} << 16) | (std::uint32_t{r[1]} << 8) | r[2];
}

// Checks `current_`, then `previous_`, then `next_`; empty slots are skipped and null comes back
// when no slot matches.
Tunnel::Session* Tunnel::find_session(std::uint32_t local_index) {
    for (auto* s : {current_.get(), previous_.get(), next_.get()})
        if (s && s->local_index == local_index) return s;
    return nullptr;
}

void Tunnel::drop_sessions() {
    current_.reset();
    previous_.reset();
    next_.reset();
}

// A fixed one-second window that counts every call. With a limit of 100, the 101st call inside one
// window is the first to return true. The forced flag returns early without counting.
bool Tunnel::under_load(const Time& now) {
    if (forced_under_load_) return true;
    if (now.mono - rate_window_start_ >= std::chrono::seconds(1)) {
        rate_window_start_ = now.mono;
        initiations_in_window_ = 0;
    }
    return ++initiations_in_window_ > HANDSHAKE_RATE_LIMIT;
}

// The secret is drawn on first use and redrawn once `COOKIE_SECRET_LIFETIME` has passed, so every
// cookie handed out within one lifetime is the same value.
Mac Tunnel::cookie_for_source(const Time& now) {
    if (!cookie_secret_set_ || now.mono - cookie_secret_made_ >= COOKIE_SECRET_LIFETIME) {
        random_bytes(cookie_secret_.span());
        cookie_secret_made_ = now.mono;
        cookie_secret_set_ = true;
    }
    // The engine is given no source address, so the cookie covers none.
    return blake2s_mac(cookie_secret_, {});
}

TunnResult Tunnel::format_handshake_initiation(std::span<std::uint8_t> out, bool force_resend, const Time& now) {
    // Suppresses only while a handshake is in flight and its last initiation is younger than
    // `REKEY_TIMEOUT`; otherwise a new one is always built.
    if (!force_resend && timers_.handshake_in_flight() && now.mono - *timers_.last_initiation() < REKEY_TIMEOUT)
        return TunnResult::done();
    return new_initiation(out, now);
}

TunnResult Tunnel::new_initiation(std::span<std::uint8_t> out, const Time& now) {
    // Checked before any state changes, so a short buffer leaves the tunnel untouched.
    if (out.size() < sizeof(MessageInitiation)) return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
    MessageInitiation m;
    // The timestamp is coarsened (about 16 ms) so that it does not leak
    // fine timing, and kept strictly increasing, since the peer refuses an
    // initiation that is not newer than the last one.
    constexpr std::int64_t GRAIN = std::int64_t{1} << 24;
    // Rounds down to a multiple of 2^24 ns. If two initiations fall in the same grain, the second
    // gets the previous stamp plus one.
    std::int64_t stamp = now.unix_nanos - now.unix_nanos % GRAIN;
    if (stamp <= last_initiation_stamp_) stamp = last_initiation_stamp_ + 1;
    last_initiation_stamp_ = stamp;
    // Each initiation gets a fresh ephemeral key and index, and it replaces `handshake_`. A late
    // response to an earlier initiation therefore fails with `WrongIndex`.
    handshake_ = create_initiation(keys_, generate_private_key(), next_index(), tai64n(stamp), m);
    // A cookie counts only within `COOKIE_SECRET_LIFETIME` of its arrival; older ones are left out
    // of mac2.
    const bool cookie_fresh = cookie_ && now.mono - cookie_received_ < COOKIE_SECRET_LIFETIME;
    write_macs(mutable_bytes(m), keys_.mac1_key_remote, cookie_fresh ? cookie_ : std::nullopt);
    Mac mac1;
    std::memcpy(mac1.data(), m.mac1, MAC_LEN);
    // A cookie reply is sealed with this mac1 as associated data, so `handle_cookie` needs it to
    // open the reply.
    last_mac1_sent_ = mac1;

    std::uint8_t r[2];
    random_bytes(r);
    // Two random bytes give a retry jitter of 0 to 333 ms.
    const auto jitter = std::chrono::milliseconds((r[0] | (r[1] << 8)) % 334);
    timers_.initiation_sent(now.mono, jitter);
    timers_.any_sent(now.mono);
    return emit(m, out);
}

TunnResult Tunnel::decapsulate(std::span<const std::uint8_t> d, std::span<std::uint8_t> out, const Time& now) {
    // Cleared per call, so `authenticated` reflects only this datagram, set by `heard_from_peer`
    // in whichever handler succeeds.
    heard_now_ = false;
    TunnResult r = dispatch(d, out, now);
    r.authenticated = heard_now_;
    return r;
}

void Tunnel::heard_from_peer(const Time& now) {
    timers_.any_received(now.mono);
    heard_now_ = true;
}

TunnResult Tunnel::dispatch(std::span<const std::uint8_t> d, std::span<std::uint8_t> out, const Time& now) {
    // An empty input is the caller's way of draining one queued packet.
    if (d.empty()) return release_queued(out, now);
    if (d.size() < 4) return TunnResult::err(WireGuardError::InvalidPacket);
    // The first four bytes are read as one little-endian word, so a type matches only when the
    // three bytes after it are zero.
    const std::uint32_t type = std::uint32_t{d[0]} | (std::uint32_t{d[1]} << 8) | (std::uint32_t{d[2]} << 16) |
                               (std::uint32_t{d[3]} << 24);
    switch (type) {
        case static_cast<std::uint32_t>(MessageType::handshake_initiation):
            if (d.size() != sizeof(MessageInitiation)) return TunnResult::err(WireGuardError::IncorrectPacketLength);
            return handle_initiation(d, out, now);
        case static_cast<std::uint32_t>(MessageType::handshake_response):
            if (d.size() != sizeof(MessageResponse)) return TunnResult::err(WireGuardError::IncorrectPacketLength);
            return handle_response(d, out, now);
        case static_cast<std::uint32_t>(MessageType::cookie_reply):
            if (d.size() != sizeof(MessageCookieReply)) return TunnResult::err(WireGuardError::IncorrectPacketLength);
            return handle_cookie(d, now);
        case static_cast<std::uint32_t>(MessageType::transport_data):
            if (d.size() < DATA_MIN_LEN) return TunnResult::err(WireGuardError::IncorrectPacketLength);
            return handle_data(d, out, now);
        default:
            return TunnResult::err(WireGuardError::WrongPacketType);
    }
}

TunnResult Tunnel::handle_initiation(std::span<const std::uint8_t> d, std::span<std::uint8_t> out, const Time& now) {
    if (out.size() < sizeof(MessageResponse)) return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
    // Buffer and mac1 are checked before `under_load`, so only initiations with a valid mac1 count
    // toward the rate.
    if (!mac1_valid(d, keys_.mac1_key_local)) return TunnResult::err(WireGuardError::InvalidMac);
    const auto msg = read_message<MessageInitiation>(d);
    // While under load, an initiation whose mac2 does not match the current cookie gets a cookie
    // reply instead of a response.
    if (under_load(now) && !mac2_valid(d, cookie_for_source(now))) {
        // Answer with a cookie instead of spending a handshake.
        MessageCookieReply r{};
        r.type[0] = static_cast<std::uint8_t>(MessageType::cookie_reply);
        std::memcpy(r.receiver, msg.sender, 4);
        random_bytes(r.nonce);
        const Mac cookie = cookie_for_source(now);
        // Sealed under `cookie_key_local` with the initiator's mac1 as associated data, the same
        // pairing `handle_cookie` uses on the other side.
        xaead_seal(keys_.cookie_key_local, r.nonce, cookie, Bytes(msg.mac1), r.encrypted_cookie);
        return emit(r, out);
    }
    auto consumed = consume_initiation(keys_, msg);
    if (!consumed) return TunnResult::err(WireGuardError::WrongKey);
    // Replayed initiations carry an old timestamp.
    if (last_timestamp_ && std::memcmp(consumed->timestamp.data(), last_timestamp_->data(), TIMESTAMP_LEN) <= 0)
        return TunnResult::err(WireGuardError::InvalidTai64nTimestamp);
    // Recorded before the response is built, so a replay of this same initiation fails the check
    // above.
    last_timestamp_ = consumed->timestamp;

    MessageResponse r;
    const std::uint32_t local = next_index();
    const TransportKeys keys = create_response(keys_, consumed->chain, generate_private_key(), local, r);
    const bool cookie_fresh = cookie_ && now.mono - cookie_received_ < COOKIE_SECRET_LIFETIME;
    write_macs(mutable_bytes(r), keys_.mac1_key_remote, cookie_fresh ? cookie_ : std::nullopt);
    // Usable for sending only once the initiator's first data confirms it.
    next_ = std::make_unique<Session>(local, consumed->chain.remote_index, keys, now.mono, false);
    heard_from_peer(now);
    timers_.any_sent(now.mono);
    return emit(r, out);
}

TunnResult Tunnel::handle_response(std::span<const std::uint8_t> d, std::span<std::uint8_t> out, const Time& now) {
    const auto msg = read_message<MessageResponse>(d);
    // The cheap index check runs before mac1 and before any Diffie-Hellman work in
    // `consume_response`.
    if (!handshake_) return TunnResult::err(WireGuardError::UnexpectedPacket);
    if (get_le<std::uint32_t>(msg.receiver) != handshake_->local_index)
        return TunnResult::err(WireGuardError::WrongIndex);
    if (!mac1_valid(d, keys_.mac1_key_local)) return TunnResult::err(WireGuardError::InvalidMac);
    // Checked before consuming the response, so the confirming transport message below always
    // fits.
    if (out.size() < DATA_MIN_LEN) return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
    const auto keys = consume_response(keys_, *handshake_, msg);
    if (!keys) return TunnResult::err(WireGuardError::InvalidAeadTag);

    // The old `current_` moves to `previous_` and the older `previous_` is dropped; `next_` is
    // left as it was.
    previous_ = std::move(current_);
    current_ = std::make_unique<Session>(handshake_->local_index, get_le<std::uint32_t>(msg.sender), *keys,
                                         now.mono, true);
    handshake_.reset();
    timers_.handshake_complete();
    timers_.session_derived(now.mono, true);
    heard_from_peer(now);
    ++stats_.handshakes_completed;

    // The responder may send only after our first transport message, so
    // send a queued packet now, or an empty one.
    if (!queue_.empty()) {
        auto r = release_queued(out, now);
        // If the queued packet cannot be sealed, an empty keepalive still goes out to confirm the
        // session.
        if (r.kind != TunnResult::Kind::err) return r;
    }
    return seal(*current_, {}, out, now);
}

TunnResult Tunnel::handle_cookie(std::span<const std::uint8_t> d, const Time& now) {
    const auto msg = read_message<MessageCookieReply>(d);
    if (!handshake_ || !last_mac1_sent_) return TunnResult::err(WireGuardError::UnexpectedPacket);
    if (get_le<std::uint32_t>(msg.receiver) != handshake_->local_index)
        return TunnResult::err(WireGuardError::WrongIndex);
    Mac cookie;
    // A reply that does not open under our last mac1 is refused with `InvalidMac`.
    if (!xaead_open(keys_.cookie_key_remote, msg.nonce, msg.encrypted_cookie, *last_mac1_sent_, cookie))
        return TunnResult::err(WireGuardError::InvalidMac);
    // Stored for the next initiation's mac2; no initiation is resent here.
    cookie_ = cookie;
    cookie_received_ = now.mono;
    ++stats_.cookies_received;
    return TunnResult::done();
}

TunnResult Tunnel::handle_data(std::span<const std::uint8_t> d, std::span<std::uint8_t> out, const Time& now) {
    // `dispatch` has already ensured at least `DATA_MIN_LEN` bytes, so the header is complete.
    const auto hdr = read_message<MessageTransportHeader>(d.first(DATA_HEADER_LEN));
    const std::uint32_t receiver = get_le<std::uint32_t>(hdr.receiver);
    const std::uint64_t counter = get_le<std::uint64_t>(hdr.counter);
    Session* s = find_session(receiver);
    if (!s) return TunnResult::err(WireGuardError::WrongIndex);
    // Expiry, the counter limit and a replay pre-check all run before any decryption work.
    if (now.mono - s->created >= REJECT_AFTER_TIME) return TunnResult::err(WireGuardError::ConnectionExpired);
    if (counter >= REJECT_AFTER_MESSAGES) return TunnResult::err(WireGuardError::InvalidCounter);
    // `may_accept` only tests the window; it moves only through `accept` after the tag has
    // verified.
    if (!s->replay.may_accept(counter)) return TunnResult::err(WireGuardError::DuplicateCounter);

    const auto ciphertext = d.subspan(DATA_HEADER_LEN);
    const std::size_t plain_len = ciphertext.size() - TAG_LEN;
    // `out` must hold the padded plaintext, not just the inner packet.
    if (out.size() < plain_len) return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
    if (!s->receive.open(counter, ciphertext, out)) return TunnResult::err(WireGuardError::InvalidAeadTag);
    // Only an authenticated counter moves the window.
    if (!s->replay.accept(counter)) return TunnResult::err(WireGuardError::DuplicateCounter);

    // Promotion happens only for a message that decrypted and passed the window under the `next_`
    // session.
    if (s == next_.get()) {
        // The initiator's first message confirms the session we answered.
        previous_ = std::move(current_);
        current_ = std::move(next_);
        // The session's `created` time is passed rather than `now`, so its age counts from the
        // handshake.
        timers_.session_derived(current_->created, false);
        ++stats_.handshakes_completed;
    }
    heard_from_peer(now);
    ++stats_.packets_received;
    // A zero-length plaintext is a keepalive: it counts as heard from the peer but not as data
    // received.
    if (plain_len == 0) return TunnResult::done();  // keepalive
    timers_.data_received(now.mono);

    const std::uint8_t* p = out.data();
    // The top nibble of the first byte gives the IP version. For IPv4, with 96 bytes decrypted and
    // a total length of 84, the 84-byte packet is returned and the padding is cut off.
    switch (p[0] >> 4) {
        case 4: {
            if (plain_len < 20) break;
            const std::size_t total = be16(p + 2);
            if (total < 20 || total > plain_len) break;
            return {TunnResult::Kind::write_to_tunnel_v4, out.first(total), {}, false};
        }
        case 6: {
            if (plain_len < 40) break;
            // IPv6 carries only the payload length, so the fixed 40-byte header is added to it.
            const std::size_t total = 40 + std::size_t{be16(p + 4)};
            if (total > plain_len) break;
            return {TunnResult::Kind::write_to_tunnel_v6, out.first(total), {}, false};
        }
        default: break;
    }
    // Reached for other versions or inconsistent lengths; by then the counter has been accepted
    // and the peer counted as heard.
    return TunnResult::err(WireGuardError::InvalidPacket);
}

TunnResult Tunnel::seal(Session& s, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out,
                        const Time& now) {
    // Rounds up to a multiple of `PADDING_MULTIPLE`: an empty packet stays 0 and a 1-byte packet
    // grows to `PADDING_MULTIPLE`.
    const std::size_t padded = (packet.size() + PADDING_MULTIPLE - 1) / PADDING_MULTIPLE * PADDING_MULTIPLE;
    const std::size_t total = DATA_HEADER_LEN + padded + TAG_LEN;
    if (out.size() < total) return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
    MessageTransportHeader h{};
    h.type[0] = static_cast<std::uint8_t>(MessageType::transport_data);
    put_le(h.receiver, s.remote_index);
    // The counter is consumed before sealing, so no two messages of a session share a nonce.
    const std::uint64_t counter = s.send_counter++;
    put_le(h.counter, counter);
    std::memcpy(out.data(), &h, DATA_HEADER_LEN);
    std::uint8_t* body = out.data() + DATA_HEADER_LEN;
    // `memmove` tolerates a packet that overlaps `out`.
    if (!packet.empty()) std::memmove(body, packet.data(), packet.size());
    std::memset(body + packet.size(), 0, padded - packet.size());
    // Encrypts the padded body in place and writes the tag right after it.
    s.send.seal(counter, Bytes(body, padded), MutableBytes(body, padded + TAG_LEN));

    timers_.any_sent(now.mono);
    timers_.keepalive_or_data_sent();
    timers_.transport_sent(now.mono);
    // Keepalives reach the other timer hooks but not `data_sent`.
    if (!packet.empty()) timers_.data_sent(now.mono);
    ++stats_.packets_sent;
    return TunnResult::network(out.first(total));
}

TunnResult Tunnel::encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out, const Time& now) {
    // With a session that can still send, the packet goes out at once.
    if (current_ && current_->can_send(now.mono)) return seal(*current_, packet, out, now);
    // No session can carry it: hold it and make one.
    if (queue_.size() >= MAX_QUEUED_PACKETS) queue_.pop_front();
    queue_.emplace_back(packet.begin(), packet.end());
    // As responder, a fresh session is confirmed by the initiator's next
    // message; starting a competing handshake would only delay it.
    const bool awaiting_confirmation = next_ && now.mono - next_->created < REKEY_TIMEOUT;
    // The datagram returned is the initiation; the packet itself waits in the queue for a session.
    if (!timers_.handshake_in_flight() && !awaiting_confirmation) return new_initiation(out, now);
    return TunnResult::done();
}

TunnResult Tunnel::release_queued(std::span<std::uint8_t> out, const Time& now) {
    // Sends at most one packet per call; the caller repeats the call to drain the queue.
    if (queue_.empty() || !current_ || !current_->can_send(now.mono)) return TunnResult::done();
    auto packet = std::move(queue_.front());
    queue_.pop_front();
    return seal(*current_, packet, out, now);
}

TunnResult Tunnel::update_timers(std::span<std::uint8_t> out, const Time& now) {
    // `due` yields one action per call, handled in the order of this switch.
    switch (timers_.due(now.mono)) {
        // The full wipe also forgets the cookie, the saved mac1 and the queue; `expire_session`
        // below drops only the sessions.
        case Timers::Action::wipe_keys:
            drop_sessions();
            handshake_.reset();
            cookie_.reset();
            last_mac1_sent_.reset();
            queue_.clear();
            return TunnResult::err(WireGuardError::ConnectionExpired);
        case Timers::Action::expire_session:
            drop_sessions();
            return TunnResult::err(WireGuardError::ConnectionExpired);
        case Timers::Action::give_up_handshake:
            handshake_.reset();
            queue_.clear();
            return TunnResult::err(WireGuardError::ConnectionExpired);
        case Timers::Action::retry_handshake:
        case Timers::Action::start_handshake:
            return new_initiation(out, now);
        case Timers::Action::keepalive:
            // Sends an empty transport message when possible, otherwise starts a handshake unless
            // one is already in flight.
            if (current_ && current_->can_send(now.mono)) return seal(*current_, {}, out, now);
            if (!timers_.handshake_in_flight()) return new_initiation(out, now);
            return TunnResult::done();
        case Timers::Action::none:
            break;
    }
    // Rekeying by message count applies only to sessions we initiated, and only when no timer
    // action was due.
    if (current_ && current_->initiator && current_->send_counter >= REKEY_AFTER_MESSAGES &&
        !timers_.handshake_in_flight())
        return new_initiation(out, now);
    // With nothing else to do, one queued packet is released.
    return release_queued(out, now);
}

// The deadline is taken entirely from `Timers`.
Instant Tunnel::next_deadline(Instant now) const { return timers_.next_deadline(now); }

}  // namespace vespra::vpn::wireguard

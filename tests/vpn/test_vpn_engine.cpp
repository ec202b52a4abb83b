/*
 * Checks the WireGuard engine at two levels. The Noise handshake functions are matched byte for
 * byte against reference values. Pairs of Tunnel engines talk in memory through Pair, which owns a
 * simulated clock the tests advance by hand. Each call's write_to_network packet is passed to the
 * other engine's decapsulate, and an err result carries a WireGuardError and an authenticated
 * flag. Over that loop the tests cover data round trips, rejection of replays, forgeries and
 * malformed datagrams, cookie replies, queued packets, buffer sizes, timer-driven retries, rekeys,
 * keepalives and expiry. A final test covers the ReplayWindow counter bookkeeping.
 */
#include "vpn/wireguard/engine.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"

#include <string>
#include <vector>

#include "vpn/wireguard/noise.hpp"
#include "vpn/wireguard/replay_window.hpp"

namespace {

using vpn_test::to_hex;

using namespace vespra::vpn::wireguard;
using namespace std::chrono_literals;
using Kind = TunnResult::Kind;
using Buffer = std::vector<std::uint8_t>;

// Gives start, start+1, …, start+31 modulo 256, so the keys at 1, 33, 65, 97 and 129 never
// overlap.
Key counting_key(std::uint8_t start) {
    Buffer k(32);
    for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(start + i);
    return Key(k);
}

// Values produced by make_handshake_vectors.py, an independent derivation
// written from the protocol description.
constexpr const char* EXPECTED_INITIATION =
    "010000004433221164b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d48466158a0e4ca242d151ca97ab90159a98"
    "b67e616625e68b4065d357376b6598e644ad7d678c0295d22de4cb43d5135581ed36346bfa7cf42a12266235863f4efbc62519f49f8f6266"
    "1b44a6a84392de152faa48fb09b8e579485abacbea00000000000000000000000000000000";
constexpr const char* EXPECTED_RESPONSE =
    "020000008877665544332211244fe3b963e899dd295baffce248d3530f3a9a7479ba063002680ebfe7adad49b1f15013fcf37da7dc800a"
    "711e96d4eace5089ddd8479220b0da35a7753c06b000000000000000000000000000000000";
// Named by direction: the initiator-to-responder key is the responder's receive key and the
// initiator's send key, and the other key the reverse.
constexpr const char* KEY_I_TO_R = "248a29611829aaf7ee8bc8e87df805c1019f08f82d80eb79b7625821ba0a1317";
constexpr const char* KEY_R_TO_I = "848308e622b3e15e5ebc5312111efc31082e86c85e9ee93fe8c5aa7f972cc9c3";

TEST(Handshake, DerivedValuesMatchReference) {
    const Key s_i = counting_key(1), s_r = counting_key(33), e_i = counting_key(65), e_r = counting_key(97);
    const Key psk = counting_key(129);
    const PeerKeys initiator = PeerKeys::make(s_i, x25519_public(s_r), psk);
    const PeerKeys responder = PeerKeys::make(s_r, x25519_public(s_i), psk);
    // tai64n takes nanoseconds since the Unix epoch: 1700000000 s plus 123456789 ns.
    const Timestamp ts = tai64n(1700000000LL * 1000000000LL + 123456789);

    MessageInitiation init;
    // Besides filling init with sender index 0x11223344, it returns the chain state the initiator
    // needs later to consume the response.
    const HandshakeChain chain = create_initiation(initiator, e_i, 0x11223344, ts, init);
    // The MACs cover the finished message's bytes, so they are written after creation;
    // std::nullopt means no cookie is held.
    write_macs(MutableBytes(reinterpret_cast<std::uint8_t*>(&init), sizeof init), initiator.mac1_key_remote,
               std::nullopt);
    EXPECT_EQ(to_hex(as_bytes(init)), EXPECTED_INITIATION);
    // mac1 is keyed by the recipient's public key, so only the responder's local mac1 key matches
    // the key the initiator used.
    EXPECT_TRUE(mac1_valid(as_bytes(init), responder.mac1_key_local));
    EXPECT_FALSE(mac1_valid(as_bytes(init), initiator.mac1_key_local));

    const auto consumed = consume_initiation(responder, init);
    ASSERT_TRUE(consumed);
    EXPECT_EQ(consumed->timestamp, ts);
    EXPECT_EQ(consumed->chain.remote_index, 0x11223344u);
    // The responder reaches the same handshake hash as the initiator, which create_response relies
    // on.
    EXPECT_EQ(consumed->chain.hash, chain.hash);

    MessageResponse resp;
    // The responder gets its transport keys at once, using sender index 0x55667788.
    const TransportKeys r_keys = create_response(responder, consumed->chain, e_r, 0x55667788, resp);
    write_macs(MutableBytes(reinterpret_cast<std::uint8_t*>(&resp), sizeof resp), responder.mac1_key_remote,
               std::nullopt);
    EXPECT_EQ(to_hex(as_bytes(resp)), EXPECTED_RESPONSE);
    EXPECT_EQ(to_hex(r_keys.receive), KEY_I_TO_R);
    EXPECT_EQ(to_hex(r_keys.send), KEY_R_TO_I);

    // consume_response returns empty when the response does not verify, as the preshared-key check
    // below shows.
    const auto i_keys = consume_response(initiator, chain, resp);
    ASSERT_TRUE(i_keys);
    EXPECT_EQ(to_hex(i_keys->send), KEY_I_TO_R);
    EXPECT_EQ(to_hex(i_keys->receive), KEY_R_TO_I);

    // A different preshared key on one side breaks only the response.
    const PeerKeys other_psk = PeerKeys::make(s_i, x25519_public(s_r), counting_key(7));
    EXPECT_FALSE(consume_response(other_psk, chain, resp));
    // Another initiator's static key is refused by the responder.
    const PeerKeys stranger = PeerKeys::make(counting_key(200), x25519_public(s_r), psk);
    MessageInitiation bad;
    create_initiation(stranger, e_i, 1, ts, bad);
    EXPECT_FALSE(consume_initiation(responder, bad));
}

TEST(Handshake, Tai64nIsBigEndianWithOffset) {
    EXPECT_EQ(to_hex(tai64n(0)), "400000000000000a00000000");
    // Adding 1 s and 1 ns raises the seconds part by one and sets the nanoseconds part to 1, both
    // big-endian.
    EXPECT_EQ(to_hex(tai64n(1000000001LL)), "400000000000000b00000001");
}

// A pair of engines and a controllable clock.
struct Pair {
    Key a_private = generate_private_key();
    Key b_private = generate_private_key();
    std::unique_ptr<Tunnel> a;
    std::unique_ptr<Tunnel> b;
    // Monotonic base for timers; base_unix is the wall-clock base in nanoseconds for handshake
    // timestamps.
    Instant base = Clock::now();
    std::int64_t base_unix = 1700000000LL * 1000000000LL;
    // Tests move time only through advance, which shifts both clocks by the same amount.
    Clock::duration elapsed{};

    explicit Pair(std::optional<std::uint16_t> a_keepalive = std::nullopt, std::optional<Key> psk = std::nullopt) {
        // Only a gets a persistent keepalive, so keepalive tests can tell which side sent what.
        a = Tunnel::create(a_private, x25519_public(b_private), psk, a_keepalive, 0);
        b = Tunnel::create(b_private, x25519_public(a_private), psk, std::nullopt, 1);
    }
    Time now() const {
        // Keeps the two clocks in step, so each later handshake carries a newer timestamp.
        return {base + elapsed, base_unix + std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()};
    }
    void advance(Clock::duration d) { elapsed += d; }

    // Full handshake, a initiating; returns false on any unexpected step.
    bool handshake() {
        Buffer out(2048), back(2048), last(2048);
        // The sizes checked are the fixed message sizes: a 148-byte initiation, a 92-byte response
        // and a 32-byte empty transport message (16-byte header plus 16-byte tag).
        auto init = a->format_handshake_initiation(out, false, now());
        if (init.kind != Kind::write_to_network || init.packet.size() != 148) return false;
        auto resp = b->decapsulate(init.packet, back, now());
        if (resp.kind != Kind::write_to_network || resp.packet.size() != 92) return false;
        auto keepalive = a->decapsulate(resp.packet, last, now());
        if (keepalive.kind != Kind::write_to_network || keepalive.packet.size() != 32) return false;
        auto confirmed = b->decapsulate(keepalive.packet, out, now());
        // b answers the keepalive with done because there is nothing to send back; both sides must
        // then hold a session.
        return confirmed.kind == Kind::done && a->has_session() && b->has_session();
    }
};

// Version/IHL byte 0x45 and the big-endian total length in bytes 2–3; for total 100, p[2] is 0 and
// p[3] is 100; every other byte is fill.
Buffer ipv4_packet(std::size_t total, std::uint8_t fill) {
    Buffer p(total, fill);
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(total >> 8);
    p[3] = static_cast<std::uint8_t>(total);
    return p;
}

// A 40-byte header with version 6 in the top nibble and the payload length big-endian in bytes
// 4–5.
Buffer ipv6_packet(std::size_t payload, std::uint8_t fill) {
    Buffer p(40 + payload, fill);
    p[0] = 0x60;
    p[4] = static_cast<std::uint8_t>(payload >> 8);
    p[5] = static_cast<std::uint8_t>(payload);
    return p;
}

TEST(Engine, TwoEnginesCarryPacketsBothWays) {
    Pair p(std::nullopt, generate_private_key());
    ASSERT_TRUE(p.handshake());
    EXPECT_EQ(p.a->stats().handshakes_completed, 1u);
    EXPECT_EQ(p.b->stats().handshakes_completed, 1u);

    // 20 is a bare IPv4 header, 21 forces padding and 1420 is a full-size packet.
    for (std::size_t len : {20u, 21u, 100u, 1420u}) {
        const Buffer packet = ipv4_packet(len, static_cast<std::uint8_t>(len));
        Buffer wire(len + 256), plain(2048);
        auto e = p.a->encapsulate(packet, wire, p.now());
        ASSERT_EQ(e.kind, Kind::write_to_network);
        // Header 16, padded payload, tag 16.
        EXPECT_EQ(e.packet.size(), 16 + (len + 15) / 16 * 16 + 16) << len;
        auto d = p.b->decapsulate(e.packet, plain, p.now());
        ASSERT_EQ(d.kind, Kind::write_to_tunnel_v4) << len;
        // The receiver strips the padding using the IP length field, so exactly the original bytes
        // come back.
        EXPECT_EQ(Buffer(d.packet.begin(), d.packet.end()), packet);
    }
    const Buffer v6 = ipv6_packet(77, 0xab);
    Buffer wire(v6.size() + 256), plain(2048);
    auto e = p.b->encapsulate(v6, wire, p.now());
    ASSERT_EQ(e.kind, Kind::write_to_network);
    auto d = p.a->decapsulate(e.packet, plain, p.now());
    ASSERT_EQ(d.kind, Kind::write_to_tunnel_v6);
    EXPECT_EQ(Buffer(d.packet.begin(), d.packet.end()), v6);
}

TEST(Engine, RejectsReplaysForgeriesAndMalformedDatagrams) {
    Pair p;
    ASSERT_TRUE(p.handshake());
    Buffer wire(2048), wire2(2048), plain(2048);
    const Buffer packet = ipv4_packet(60, 7);
    auto e = p.a->encapsulate(packet, wire, p.now());
    ASSERT_EQ(e.kind, Kind::write_to_network);
    const Buffer delivered(e.packet.begin(), e.packet.end());
    ASSERT_EQ(p.b->decapsulate(delivered, plain, p.now()).kind, Kind::write_to_tunnel_v4);
    // A second message, not delivered yet, is the base of the forgeries.
    auto e2 = p.a->encapsulate(packet, wire2, p.now());
    const Buffer fresh(e2.packet.begin(), e2.packet.end());

    auto flipped = [&](std::size_t i, std::uint8_t mask = 1) {
        Buffer d = fresh;
        d[i] ^= mask;
        return d;
    };
    // Right type and length, but b has no pending handshake to match it against.
    Buffer response_without_handshake(92, 0);
    response_without_handshake[0] = 2;
    // Not an IP packet inside a valid message.
    Buffer junk_wire(2048);
    // 40 bytes of 0x50 have version nibble 5, neither 4 nor 6; the message itself is valid.
    auto junk = p.a->encapsulate(Buffer(40, 0x50), junk_wire, p.now());
    struct Case {
        const char* name;
        Buffer datagram;
        WireGuardError error;
        bool authenticated = false;  // decrypted, so it may move the endpoint
    };
    // Traces: byte 9 is part of the counter, so the nonce changes and the tag fails; byte 8 XOR 3
    // turns counter 2 into 1, already delivered, so it is refused as a duplicate before
    // decryption; byte 4 is in the receiver index; 31 bytes is below the 32-byte minimum; three
    // bytes cannot hold the 4-byte type field; nonzero reserved bytes, as in the all-3 cookie,
    // give WrongPacketType; only the non-IP case decrypted, so only it is authenticated.
    const Case cases[] = {
        {"replay", delivered, WireGuardError::DuplicateCounter},
        {"flipped ciphertext", flipped(20), WireGuardError::InvalidAeadTag},
        {"flipped tag", flipped(fresh.size() - 1), WireGuardError::InvalidAeadTag},
        {"counter changed", flipped(9), WireGuardError::InvalidAeadTag},
        // Counters: 0 was the handshake's keepalive, 1 delivered, 2 fresh.
        {"counter of a delivered message", flipped(8, 3), WireGuardError::DuplicateCounter},
        {"unknown receiver", flipped(4), WireGuardError::WrongIndex},
        {"short data", Buffer(fresh.begin(), fresh.begin() + 31), WireGuardError::IncorrectPacketLength},
        {"short initiation", Buffer{1, 0, 0, 0, 9, 9}, WireGuardError::IncorrectPacketLength},
        {"unknown type", Buffer{9, 0, 0, 0, 1, 2, 3, 4}, WireGuardError::WrongPacketType},
        {"reserved bytes set", Buffer{4, 1, 0, 0, 1, 2, 3, 4}, WireGuardError::WrongPacketType},
        {"three bytes", Buffer{4, 0, 0}, WireGuardError::InvalidPacket},
        {"not ip", Buffer(junk.packet.begin(), junk.packet.end()), WireGuardError::InvalidPacket, true},
        {"response out of the blue", response_without_handshake, WireGuardError::UnexpectedPacket},
        {"cookie out of the blue", Buffer(64, 3), WireGuardError::WrongPacketType},
    };
    for (const auto& c : cases) {
        auto r = p.b->decapsulate(c.datagram, plain, p.now());
        ASSERT_EQ(r.kind, Kind::err) << c.name;
        EXPECT_EQ(debug_name(r.error), debug_name(c.error)) << c.name;
        EXPECT_EQ(r.authenticated, c.authenticated) << c.name;
    }
    // None of that moved the window: the held-back message still passes.
    EXPECT_EQ(p.b->decapsulate(fresh, plain, p.now()).kind, Kind::write_to_tunnel_v4);
}

// What may move the endpoint (WireGuard's roaming): a handshake message
// that verifies, or transport data that decrypts and is no replay.
TEST(Engine, OnlyAuthenticatedDatagramsCount) {
    Pair p;
    Buffer out(2048), back(2048), last(2048), plain(2048);
    // Under load, b answers with a cookie reply instead of verifying the initiation.
    p.b->set_under_load_for_testing(true);
    auto first = p.a->format_handshake_initiation(out, false, p.now());
    auto cookie = p.b->decapsulate(first.packet, back, p.now());
    ASSERT_EQ(cookie.kind, Kind::write_to_network);
    EXPECT_FALSE(cookie.authenticated);  // a cookie reply answers an unproven sender
    auto taken = p.a->decapsulate(cookie.packet, last, p.now());
    EXPECT_EQ(taken.kind, Kind::done);
    EXPECT_FALSE(taken.authenticated);  // anyone who knows b's public key can make one
    p.b->set_under_load_for_testing(false);

    p.advance(100ms);
    // Forced, because a recent initiation would otherwise suppress this one (see the unforced call
    // returning done after 4 s below).
    auto init = p.a->format_handshake_initiation(out, true, p.now());
    const Buffer init_copy(init.packet.begin(), init.packet.end());
    auto resp = p.b->decapsulate(init_copy, back, p.now());
    ASSERT_EQ(resp.kind, Kind::write_to_network);
    EXPECT_TRUE(resp.authenticated);
    // The second copy carries an old timestamp, so it does not count.
    EXPECT_FALSE(p.b->decapsulate(init_copy, plain, p.now()).authenticated);  // replayed initiation
    const Buffer resp_copy(resp.packet.begin(), resp.packet.end());
    auto keepalive = p.a->decapsulate(resp_copy, last, p.now());
    ASSERT_EQ(keepalive.kind, Kind::write_to_network);
    EXPECT_TRUE(keepalive.authenticated);
    EXPECT_FALSE(p.a->decapsulate(resp_copy, plain, p.now()).authenticated);  // replayed response
    const Buffer keepalive_copy(keepalive.packet.begin(), keepalive.packet.end());
    auto confirmed = p.b->decapsulate(keepalive_copy, plain, p.now());
    EXPECT_EQ(confirmed.kind, Kind::done);
    EXPECT_TRUE(confirmed.authenticated);  // an empty keepalive proves the sender too
    // A replayed keepalive repeats a counter and does not count.
    EXPECT_FALSE(p.b->decapsulate(keepalive_copy, plain, p.now()).authenticated);

    auto data = p.a->encapsulate(ipv4_packet(100, 1), out, p.now());
    const Buffer data_copy(data.packet.begin(), data.packet.end());
    auto delivered = p.b->decapsulate(data_copy, plain, p.now());
    EXPECT_EQ(delivered.kind, Kind::write_to_tunnel_v4);
    EXPECT_TRUE(delivered.authenticated);
    EXPECT_FALSE(p.b->decapsulate(data_copy, plain, p.now()).authenticated);
}

// The engine's view of an unanswered peer, which the device logs.
TEST(Timers, UnansweredSinceMarks) {
    Pair p;
    ASSERT_TRUE(p.handshake());
    Buffer out(2048), plain(2048);
    EXPECT_FALSE(p.a->handshake_unanswered_since());
    EXPECT_FALSE(p.a->data_unanswered_since());
    // Taken before the first send; the later send must not move this mark.
    const Instant sent_at = p.now().mono;
    ASSERT_EQ(p.a->encapsulate(ipv4_packet(60, 1), out, p.now()).kind, Kind::write_to_network);
    p.advance(1s);
    ASSERT_EQ(p.a->encapsulate(ipv4_packet(60, 2), out, p.now()).kind, Kind::write_to_network);
    EXPECT_EQ(p.a->data_unanswered_since(), sent_at);  // the first unanswered data
    EXPECT_FALSE(p.a->handshake_unanswered_since());

    // After 15 s the engine starts a handshake; the silent mark stays.
    p.advance(15s);
    auto r = p.a->update_timers(out, p.now());
    ASSERT_EQ(r.kind, Kind::write_to_network);
    const Instant initiated_at = p.now().mono;
    EXPECT_EQ(p.a->handshake_unanswered_since(), initiated_at);
    EXPECT_EQ(p.a->data_unanswered_since(), sent_at);
    // 6 s later the retry goes out; the mark keeps the first initiation's time.
    p.advance(6s);
    ASSERT_EQ(p.a->update_timers(out, p.now()).kind, Kind::write_to_network);  // the retry
    EXPECT_EQ(p.a->handshake_unanswered_since(), initiated_at);  // the series' first initiation

    // Any authenticated datagram from the peer clears both.
    auto back = p.b->encapsulate(ipv4_packet(60, 3), out, p.now());
    ASSERT_EQ(back.kind, Kind::write_to_network);
    ASSERT_EQ(p.a->decapsulate(back.packet, plain, p.now()).kind, Kind::write_to_tunnel_v4);
    EXPECT_FALSE(p.a->handshake_unanswered_since());
    EXPECT_FALSE(p.a->data_unanswered_since());
}

TEST(Engine, InitiationChecks) {
    Pair p;
    Buffer out(2048), back(2048);
    auto init = p.a->format_handshake_initiation(out, false, p.now());
    ASSERT_EQ(init.kind, Kind::write_to_network);
    Buffer bad_mac(init.packet.begin(), init.packet.end());
    // Byte 120 lies in mac1, which occupies bytes 116–131 of the initiation.
    bad_mac[120] ^= 1;
    EXPECT_EQ(p.b->decapsulate(bad_mac, back, p.now()).error, WireGuardError::InvalidMac);
    const Buffer good(init.packet.begin(), init.packet.end());
    EXPECT_EQ(p.b->decapsulate(good, back, p.now()).kind, Kind::write_to_network);
    // A replayed initiation has an old timestamp.
    EXPECT_EQ(p.b->decapsulate(good, back, p.now()).error, WireGuardError::InvalidTai64nTimestamp);
    // A stranger that knows b's public key: mac1 passes, the static key does not.
    auto stranger = Tunnel::create(generate_private_key(), x25519_public(p.b_private), std::nullopt, std::nullopt, 0);
    // mac1 needs only b's public key, so it passes; the static key check then fails.
    auto s_init = stranger->format_handshake_initiation(out, false, p.now());
    EXPECT_EQ(p.b->decapsulate(s_init.packet, back, p.now()).error, WireGuardError::WrongKey);
    // Low-order peer keys are refused up front.
    WireGuardError err{};
    // Create returns null and reports why through the optional error pointer.
    EXPECT_FALSE(Tunnel::create(generate_private_key(), PublicKey{}, std::nullopt, std::nullopt, 0, &err));
    EXPECT_EQ(err, WireGuardError::InvalidPeerKey);
}

TEST(Engine, CookieReplyUnderLoadThenMac2) {
    Pair p;
    p.b->set_under_load_for_testing(true);
    Buffer out(2048), back(2048), last(2048);
    auto init = p.a->format_handshake_initiation(out, false, p.now());
    auto cookie = p.b->decapsulate(init.packet, back, p.now());
    ASSERT_EQ(cookie.kind, Kind::write_to_network);
    // A cookie reply is 64 bytes with type 3.
    ASSERT_EQ(cookie.packet.size(), 64u);
    EXPECT_EQ(cookie.packet[0], 3);
    // A tampered cookie reply is refused.
    Buffer bad(cookie.packet.begin(), cookie.packet.end());
    // The change breaks the reply's authentication, so a refuses it with InvalidMac.
    bad[40] ^= 1;
    EXPECT_EQ(p.a->decapsulate(bad, last, p.now()).error, WireGuardError::InvalidMac);
    // The untampered reply is stored and nothing is sent at once; the next initiation uses it.
    EXPECT_EQ(p.a->decapsulate(cookie.packet, last, p.now()).kind, Kind::done);
    EXPECT_EQ(p.a->stats().cookies_received, 1u);
    EXPECT_FALSE(p.a->has_session());
    // The next initiation carries mac2 and is answered.
    p.advance(100ms);
    // Forced for the same reason as in OnlyAuthenticatedDatagramsCount, as an initiation went out
    // 100 ms earlier.
    auto again = p.a->format_handshake_initiation(out, true, p.now());
    ASSERT_EQ(again.kind, Kind::write_to_network);
    auto resp = p.b->decapsulate(again.packet, back, p.now());
    ASSERT_EQ(resp.kind, Kind::write_to_network);
    EXPECT_EQ(resp.packet.size(), 92u);
    EXPECT_EQ(p.a->decapsulate(resp.packet, last, p.now()).kind, Kind::write_to_network);
    EXPECT_TRUE(p.a->has_session());
}

TEST(Engine, PacketsWaitForTheHandshake) {
    Pair p;
    Buffer out(2048), back(2048), last(2048), plain(2048);
    // With no session, encapsulate queues the packet and returns a handshake initiation instead.
    auto first = p.a->encapsulate(ipv4_packet(40, 1), out, p.now());
    ASSERT_EQ(first.kind, Kind::write_to_network);
    ASSERT_EQ(first.packet.size(), 148u);  // the initiation
    // Also queued; the initiation is already out, so nothing is sent.
    EXPECT_EQ(p.a->encapsulate(ipv4_packet(41, 2), back, p.now()).kind, Kind::done);
    auto resp = p.b->decapsulate(first.packet, back, p.now());
    // The responder holds its packets until the initiator confirms.
    Buffer held(2048);
    EXPECT_EQ(p.b->encapsulate(ipv4_packet(42, 3), held, p.now()).kind, Kind::done);
    // a answers the response with its first queued packet, the 40-byte one, instead of a bare
    // keepalive, and that packet confirms the session for b.
    auto q1 = p.a->decapsulate(resp.packet, last, p.now());
    ASSERT_EQ(q1.kind, Kind::write_to_network);
    auto d1 = p.b->decapsulate(q1.packet, plain, p.now());
    ASSERT_EQ(d1.kind, Kind::write_to_tunnel_v4);
    EXPECT_EQ(d1.packet.size(), 40u);
    // An empty datagram asks for the next queued packet; callers repeat until done.
    auto q2 = p.a->decapsulate({}, last, p.now());
    ASSERT_EQ(q2.kind, Kind::write_to_network);
    auto d2 = p.b->decapsulate(q2.packet, plain, p.now());
    ASSERT_EQ(d2.kind, Kind::write_to_tunnel_v4);
    EXPECT_EQ(d2.packet.size(), 41u);
    EXPECT_EQ(p.a->decapsulate({}, last, p.now()).kind, Kind::done);
    // Now b releases its held packet.
    auto r = p.b->decapsulate({}, held, p.now());
    ASSERT_EQ(r.kind, Kind::write_to_network);
    EXPECT_EQ(p.a->decapsulate(r.packet, plain, p.now()).packet.size(), 42u);
}

TEST(Engine, SmallBuffersAreRefused) {
    Pair p;
    Buffer tiny(100);
    // 100 bytes cannot hold a 148-byte initiation.
    EXPECT_EQ(p.a->format_handshake_initiation(tiny, false, p.now()).error, WireGuardError::DestinationBufferTooSmall);
    ASSERT_TRUE(p.handshake());
    Buffer small(60);
    // A 40-byte packet pads to 48 and needs 16 + 48 + 16 = 80 bytes, more than 60.
    EXPECT_EQ(p.a->encapsulate(ipv4_packet(40, 1), small, p.now()).error, WireGuardError::DestinationBufferTooSmall);
}

TEST(Timers, RetriesEveryRekeyTimeoutAndGivesUp) {
    Pair p;
    Buffer out(2048);
    ASSERT_EQ(p.a->format_handshake_initiation(out, false, p.now()).kind, Kind::write_to_network);
    // Within REKEY_TIMEOUT an unforced call sends nothing.
    p.advance(4s);
    // 4 s after the first initiation the retry interval has not run out.
    EXPECT_EQ(p.a->format_handshake_initiation(out, false, p.now()).kind, Kind::done);
    // The next wake-up is at most 1.4 s ahead, which bounds how long a caller may sleep before the
    // retry.
    EXPECT_LE(p.a->next_deadline(p.now().mono), p.now().mono + 1400ms);
    int initiations = 0;
    bool gave_up = false;
    // At most 200 steps of 0.5 s, 100 s in all, which the give-up must fall within.
    for (int i = 0; i < 200 && !gave_up; ++i) {
        p.advance(500ms);
        auto r = p.a->update_timers(out, p.now());
        if (r.kind == Kind::write_to_network) {
            EXPECT_EQ(r.packet.size(), 148u);
            ++initiations;
        }
        if (r.kind == Kind::err) {
            EXPECT_EQ(r.error, WireGuardError::ConnectionExpired);
            gave_up = true;
        }
    }
    EXPECT_TRUE(gave_up);
    // The retry count and elapsed time bound the jittered retry interval and the 90 s give-up
    // point.
    EXPECT_GE(initiations, 14);  // 90 s / (5 s + jitter)
    EXPECT_LE(initiations, 18);
    EXPECT_GE(p.elapsed, 90s);
    EXPECT_LE(p.elapsed, 96s);
    // Quiet afterwards.
    p.advance(10s);
    // After giving up, the engine sends no further initiations on its own.
    EXPECT_EQ(p.a->update_timers(out, p.now()).kind, Kind::done);
}

TEST(Timers, KeepalivesPersistentAndPassive) {
    // a has a 25 s persistent keepalive; b has none.
    Pair p(25);
    ASSERT_TRUE(p.handshake());
    Buffer out(2048), plain(2048);
    p.advance(24s);
    // At 24 s the interval has not passed; at 26 s a keepalive goes out.
    EXPECT_EQ(p.a->update_timers(out, p.now()).kind, Kind::done);
    p.advance(2s);
    auto k = p.a->update_timers(out, p.now());
    ASSERT_EQ(k.kind, Kind::write_to_network);
    EXPECT_EQ(k.packet.size(), 32u);
    // b has nothing to answer an empty keepalive with.
    EXPECT_EQ(p.b->decapsulate(k.packet, plain, p.now()).kind, Kind::done);

    // b receives data and has nothing to say: one keepalive after 10 s.
    auto e = p.a->encapsulate(ipv4_packet(20, 0), out, p.now());
    ASSERT_EQ(p.b->decapsulate(e.packet, plain, p.now()).kind, Kind::write_to_tunnel_v4);
    p.advance(9s);
    // 9 s after receiving data b stays quiet; by 11 s it sends one keepalive.
    EXPECT_EQ(p.b->update_timers(out, p.now()).kind, Kind::done);
    p.advance(2s);
    auto passive = p.b->update_timers(out, p.now());
    ASSERT_EQ(passive.kind, Kind::write_to_network);
    EXPECT_EQ(passive.packet.size(), 32u);
    p.advance(11s);
    // Only one passive keepalive per received data; 22 s in, nothing more.
    EXPECT_EQ(p.b->update_timers(out, p.now()).kind, Kind::done);
}

// Runs both engines' timers once a second and delivers what they send.
struct Simulation {
    Pair& p;
    int initiations_a = 0;
    int initiations_b = 0;

    // Feeds each reply straight to the other side, recursing until a call produces nothing to
    // send; to_b says whether to is b, so the reply goes to a.
    void deliver(Tunnel& to, Bytes datagram, bool to_b) {
        Buffer buf(2048);
        auto r = to.decapsulate(datagram, buf, p.now());
        if (r.kind == Kind::write_to_network) deliver(to_b ? *p.a : *p.b, r.packet, !to_b);
    }
    void step() {
        p.advance(1s);
        for (bool is_a : {true, false}) {
            Buffer out(2048);
            auto r = (is_a ? p.a : p.b)->update_timers(out, p.now());
            if (r.kind != Kind::write_to_network) continue;
            // Type 1 marks an initiation, counted per sender.
            if (r.packet[0] == 1) ++(is_a ? initiations_a : initiations_b);
            deliver(is_a ? *p.b : *p.a, r.packet, is_a);
        }
    }
};

TEST(Timers, InitiatorRekeysAfterTimeAndIdleSessionsExpire) {
    Pair p;
    ASSERT_TRUE(p.handshake());
    Buffer out(2048), plain(2048);
    auto e = p.a->encapsulate(ipv4_packet(20, 0), out, p.now());
    ASSERT_EQ(p.b->decapsulate(e.packet, plain, p.now()).kind, Kind::write_to_tunnel_v4);
    Simulation sim{p};
    // 125 s pass with no further data from a, and no rekey follows.
    for (int i = 0; i < 125; ++i) sim.step();
    // Nothing sent on the aging session: no rekey yet.
    EXPECT_EQ(sim.initiations_a, 0);
    // Data sent both ways on the aged session; within three timer steps a rekeys.
    auto late = p.a->encapsulate(ipv4_packet(20, 5), out, p.now());
    ASSERT_EQ(p.b->decapsulate(late.packet, plain, p.now()).kind, Kind::write_to_tunnel_v4);
    auto late_reply = p.b->encapsulate(ipv4_packet(20, 6), out, p.now());
    ASSERT_EQ(p.a->decapsulate(late_reply.packet, plain, p.now()).kind, Kind::write_to_tunnel_v4);
    for (int i = 0; i < 3; ++i) sim.step();
    // Only the initiator rekeys on age, and the new session is in use.
    EXPECT_EQ(sim.initiations_a, 1);
    EXPECT_EQ(sim.initiations_b, 0);
    EXPECT_EQ(p.a->stats().handshakes_completed, 2u);
    EXPECT_EQ(p.b->stats().handshakes_completed, 2u);
    // The new session carries data.
    auto after = p.a->encapsulate(ipv4_packet(20, 1), out, p.now());
    EXPECT_EQ(p.b->decapsulate(after.packet, plain, p.now()).kind, Kind::write_to_tunnel_v4);

    // An idle session expires at 180 s on both sides; new data starts over.
    Pair idle;
    ASSERT_TRUE(idle.handshake());
    idle.advance(179s);
    // 179 s idle is still inside the session's life; at 180 s it expires with an error and the
    // session is dropped.
    EXPECT_EQ(idle.a->update_timers(out, idle.now()).kind, Kind::done);
    idle.advance(1s);
    auto expired = idle.a->update_timers(out, idle.now());
    ASSERT_EQ(expired.kind, Kind::err);
    EXPECT_EQ(expired.error, WireGuardError::ConnectionExpired);
    EXPECT_FALSE(idle.a->has_session());
    // New data after expiry starts a fresh handshake, so the result is a 148-byte initiation.
    auto again = idle.a->encapsulate(ipv4_packet(20, 3), out, idle.now());
    ASSERT_EQ(again.kind, Kind::write_to_network);
    EXPECT_EQ(again.packet.size(), 148u);
}

TEST(Timers, PersistentKeepaliveKeepsTheTunnelUp) {
    Pair p(25);
    ASSERT_TRUE(p.handshake());
    Simulation sim{p};
    // 600 simulated seconds with a's keepalive holding the tunnel.
    for (int i = 0; i < 600; ++i) sim.step();
    // Rekeyed about every 120 s by the initiator, never expired.
    EXPECT_GE(sim.initiations_a, 4);
    EXPECT_LE(sim.initiations_a, 6);
    EXPECT_EQ(sim.initiations_b, 0);
    EXPECT_TRUE(p.a->has_session());
    EXPECT_TRUE(p.b->has_session());
    Buffer out(2048), plain(2048);
    auto e = p.a->encapsulate(ipv4_packet(20, 0), out, p.now());
    EXPECT_EQ(p.b->decapsulate(e.packet, plain, p.now()).kind, Kind::write_to_tunnel_v4);
}

TEST(Timers, UnansweredDataStartsHandshake) {
    Pair p;
    ASSERT_TRUE(p.handshake());
    Buffer out(2048);
    p.advance(1s);
    ASSERT_EQ(p.a->encapsulate(ipv4_packet(20, 0), out, p.now()).kind, Kind::write_to_network);
    p.advance(14s);
    // 14 s after the unanswered send nothing happens; by 16 s an initiation goes out.
    EXPECT_EQ(p.a->update_timers(out, p.now()).kind, Kind::done);
    p.advance(2s);
    auto r = p.a->update_timers(out, p.now());
    ASSERT_EQ(r.kind, Kind::write_to_network);
    EXPECT_EQ(r.packet.size(), 148u);
}

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
    ReplayWindow w;
    EXPECT_TRUE(w.accept(0));
    EXPECT_FALSE(w.accept(0));
    EXPECT_TRUE(w.accept(5));
    // 3 is below the highest counter, 5, but still within the window and not yet seen.
    EXPECT_TRUE(w.accept(3));  // late but inside
    EXPECT_FALSE(w.accept(3));
    EXPECT_TRUE(w.accept(ReplayWindow::SPAN + 5));
    // may_accept checks without recording; with SPAN + 5 as the highest, 6 is the oldest counter
    // still inside and 5 has fallen out.
    EXPECT_TRUE(w.may_accept(6));
    EXPECT_FALSE(w.may_accept(5));  // too old now
    EXPECT_FALSE(w.accept(4));
    // A big jump clears the bitmap but keeps the order.
    EXPECT_TRUE(w.accept(1'000'000));
    EXPECT_FALSE(w.accept(1'000'000));
    // 100 below the new highest is inside the window, so the cleared bitmap still admits it once.
    EXPECT_TRUE(w.accept(1'000'000 - 100));
    EXPECT_FALSE(w.accept(ReplayWindow::SPAN + 5));
    // Counters at REJECT_AFTER_MESSAGES are refused even when newer than all others.
    EXPECT_FALSE(w.accept(REJECT_AFTER_MESSAGES));
    // Every counter of a long in-order run passes once.
    ReplayWindow run;
    for (std::uint64_t c = 0; c < 20000; ++c) ASSERT_TRUE(run.accept(c)) << c;
    // After 0..19999, each of the last SPAN − 1 counters is a duplicate.
    for (std::uint64_t c = 20000 - ReplayWindow::SPAN + 1; c < 20000; ++c) ASSERT_FALSE(run.accept(c)) << c;
}

}  // namespace

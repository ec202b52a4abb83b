/*
 * Checks the tunnel device layer that sits above the WireGuard engine. It covers parsing base64
 * keys and the exact error texts, create_tunnel's key validation order, opening the UDP socket,
 * and extracting host names from endpoints. It also runs a full handshake over loopback against an
 * in-process engine that first answers with a cookie reply. The PeerWatch tests feed explicit
 * instants relative to t0 into check, heard, resolve_due and resolving. This shows how the
 * engine's unanswered-since marks become reported health changes and when host-name lookups fall
 * due.
 */
#include "vpn/device/tunnel_device.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/base64.hpp"
#include "vpn/device/peer_watch.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace vespra::vpn;
using wireguard::Key;

// Base64-encodes raw key bytes the way a config file holds them.
std::string b64(vespra::vpn::wireguard::Bytes b) { return vespra::base64::encode(b.data(), b.size()); }

// Uses ours as the private key and derives the peer public key from theirs, so a test can build
// the matching engine for the other side from theirs; the endpoint is on loopback at the given
// port.
config::WireGuardConfig config_for(const Key& ours, const Key& theirs, std::uint16_t port) {
    config::WireGuardConfig c;
    c.private_key = b64(ours);
    c.public_key = b64(wireguard::x25519_public(theirs));
    c.address = "10.0.0.2/32";
    c.endpoint = "127.0.0.1:" + std::to_string(port);
    return c;
}

TEST(TunnelSetup, ParseKeyMessages) {
    const Key k = wireguard::generate_private_key();
    auto ok = parse_key(b64(k));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(wireguard::equal_ct(*ok, k));
    struct Case {
        std::string text;
        std::string display;
    };
    // "abc" has no valid padding, '#' is symbol 35 at offset 2, "AAAA" decodes to only 3 bytes and
    // the empty string decodes to none, so each gets its own message.
    const Case cases[] = {
        {"abc", "Invalid WireGuard config: Invalid key encoding: Invalid padding"},
        {"AA#A", "Invalid WireGuard config: Invalid key encoding: Invalid symbol 35, offset 2."},
        {"AAAA", "Invalid WireGuard config: Invalid key length: 3 (expected 32)"},
        {"", "Invalid WireGuard config: Invalid key length: 0 (expected 32)"},
    };
    for (const auto& c : cases) {
        auto r = parse_key(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().display(), c.display);
    }
}

TEST(TunnelSetup, CreateTunnelStopsAtTheFirstBadKey) {
    const Key a = wireguard::generate_private_key(), b = wireguard::generate_private_key();
    // No peer listens on port 1, yet creation succeeds, so create_tunnel needs no reachable peer
    // to succeed.
    auto good = config_for(a, b, 1);
    EXPECT_TRUE(create_tunnel(good));

    auto bad_psk = good;
    bad_psk.preshared_key = "nope!";
    auto r = create_tunnel(bad_psk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Invalid WireGuard config: Invalid key encoding: Invalid symbol 33, offset 4.");
    EXPECT_EQ(r.error().kind, VpnError::Kind::InvalidConfig);

    // Copied from bad_psk, so both the private and the preshared key are bad; the private key's
    // error is the one reported, which shows it is checked first.
    auto bad_private = bad_psk;
    bad_private.private_key = "AAAA";
    r = create_tunnel(bad_private);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Invalid WireGuard config: Invalid key length: 3 (expected 32)");

    // A peer key that is a low-order point can never make a session.
    auto low_order = good;
    // 43 characters and one pad character decode to exactly 32 bytes, so this key passes the
    // length check and fails later, as a tunnel error rather than a config error.
    low_order.public_key = std::string(43, 'A') + "=";
    r = create_tunnel(low_order);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Tunnel error: Failed to create tunnel: InvalidPeerKey");
}

// The socket is bound to the IPv4 unspecified address with a port the system chooses, never port
// 0.
TEST(TunnelSetup, SocketIsBoundToAnyAddress) {
    asio::io_context ctx;
    auto s = open_udp_socket(ctx.get_executor());
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->local_endpoint().address().is_v4());
    EXPECT_TRUE(s->local_endpoint().address().is_unspecified());
    EXPECT_NE(s->local_endpoint().port(), 0);
    EXPECT_TRUE(set_non_blocking(*s));
}

// An in-process responder built on our own engine, made to demand a cookie
// first: wireguard-go does so only under a real flood, which a test cannot
// produce cheaply.
asio::awaitable<void> responder(udp::socket& socket, wireguard::Tunnel& engine, int& initiations, bool& had_mac2) {
    // At most four datagrams are handled; the loop also ends on a receive error or once the engine
    // holds a session, so the coroutine cannot outlive the test's run_for.
    for (int i = 0; i < 4; ++i) {
        std::array<std::uint8_t, 2048> in{};
        udp::endpoint from;
        auto [ec, n] = co_await socket.async_receive_from(asio::buffer(in), from, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // Type 1 is a handshake initiation.
        if (in[0] == 1) {
            ++initiations;
            std::array<std::uint8_t, 16> zero{};
            // mac2 is the last 16 bytes of the 148-byte initiation, starting at byte 132; it is
            // nonzero only when the sender applied a cookie.
            had_mac2 = std::memcmp(in.data() + 132, zero.data(), 16) != 0;
        }
        std::array<std::uint8_t, 2048> out{};
        auto r = engine.decapsulate(std::span<const std::uint8_t>(in.data(), n), out);
        // Cookie replies and handshake responses come back as write_to_network and are sent to
        // whichever address the datagram came from.
        if (r.kind == wireguard::TunnResult::Kind::write_to_network) {
            co_await socket.async_send_to(asio::buffer(r.packet.data(), r.packet.size()), from,
                                          asio::as_tuple(asio::use_awaitable));
        }
        if (engine.has_session()) co_return;
    }
}

// Expected flow: the first initiation gets a cookie reply, the second carries mac2 and gets a
// response, and our keepalive confirms the session, hence exactly two initiations.
TEST(TunnelSetup, HandshakeFollowsACookieReply) {
    asio::io_context ctx;
    udp::socket peer_socket(ctx, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const Key ours = wireguard::generate_private_key(), theirs = wireguard::generate_private_key();
    auto peer = wireguard::Tunnel::create(theirs, wireguard::x25519_public(ours), std::nullopt, std::nullopt, 3);
    // Makes the peer answer initiations without a valid mac2 with a cookie reply instead of a
    // response.
    peer->set_under_load_for_testing(true);
    int initiations = 0;
    bool had_mac2 = false;
    // The responder runs on the same io_context as the handshake, so both coroutines interleave
    // under the one run_for call.
    asio::co_spawn(ctx, responder(peer_socket, *peer, initiations, had_mac2), asio::detached);

    const auto config = config_for(ours, theirs, peer_socket.local_endpoint().port());
    auto tunnel = create_tunnel(config);
    ASSERT_TRUE(tunnel);
    auto endpoint = resolve_endpoint(ctx.get_executor(), config.endpoint);
    ASSERT_TRUE(endpoint);
    auto socket = open_udp_socket(ctx.get_executor());
    ASSERT_TRUE(socket);
    auto f = asio::co_spawn(ctx, do_handshake(**tunnel, *socket, *endpoint, 2000ms), asio::use_future);
    // Bounds the whole exchange to 10 s of event-loop time; f.get then returns the handshake's
    // result.
    ctx.run_for(10s);
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(initiations, 2);
    EXPECT_TRUE(had_mac2);
    EXPECT_TRUE((*tunnel)->has_session());
    // Exactly one cookie reply was taken before the handshake succeeded.
    EXPECT_EQ((*tunnel)->stats().cookies_received, 1u);
    EXPECT_TRUE(peer->has_session());  // confirmed by our keepalive
}

TEST(TunnelSetup, EndpointHostNames) {
    const struct {
        const char* text;
        const char* host;  // nullptr: an address (or unreadable), never looked up again
    } cases[] = {
        {"vpn.example.com:51820", "vpn.example.com"},
        {"peer:1", "peer"},
        {"127.0.0.1:51820", nullptr},
        {"[::1]:51820", nullptr},
        {"[fd00::1]:7", nullptr},
        {"vpn.example.com:notaport", nullptr},
        {"vpn.example.com", nullptr},
    };
    for (const auto& c : cases) {
        // Only name:port yields a host; literal addresses, bracketed IPv6, a non-numeric port and
        // a missing port all give an empty result.
        const auto got = endpoint_host_name(c.text);
        if (!c.host) {
            EXPECT_FALSE(got) << c.text;
            continue;
        }
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(got->host, c.host);
    }
}

// The state changes the log reports, each once, over a scripted outage.
TEST(PeerWatch, EachChangeOnceInOrder) {
    using H = PeerWatch::Health;
    const auto t0 = PeerWatch::Clock::now();
    auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
    PeerWatch w;
    std::vector<std::pair<int, H>> changes;
    std::optional<PeerWatch::Instant> data_since, handshake_since;
    // (second, what the engine says at that second); a change is recorded
    // with the second it was reported at.
    for (int s = 0; s <= 120; ++s) {
        if (s == 2) data_since = at(2);            // data goes out, nothing comes back
        if (s == 17) handshake_since = at(17);     // the engine starts a handshake
        if (s == 107) handshake_since.reset();     // and gives it up after 90 s
        // check returns a value only when the health changes; c->now is the new health.
        if (auto c = w.check(at(s), handshake_since, data_since)) changes.emplace_back(s, c->now);
    }
    // Silent is reported when the handshake starts while data is unanswered, at 17 s, and failing
    // 10 s into that handshake, at 27 s; nothing is reported when the handshake mark clears at 107
    // s.
    EXPECT_EQ(changes, (std::vector<std::pair<int, H>>{{17, H::silent}, {27, H::failing}}));
    EXPECT_EQ(w.health(), H::failing);
    // heard reports the return to up once, with the unanswered time measured from the data mark:
    // 130 − 2 = 128 s.
    auto back = w.heard(at(130));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->now, H::up);
    EXPECT_EQ(back->unanswered, std::chrono::seconds(128));  // since the first unanswered data
    EXPECT_FALSE(w.heard(at(131)));                           // once
    // Already up with no marks, so there is nothing to report.
    EXPECT_FALSE(w.check(at(131), std::nullopt, std::nullopt));

    // A handshake failing with no data sent (a new connection's first
    // packets wait for it) goes straight to failing.
    handshake_since = at(200);
    // Handshake from 200 s with no data: nothing at 209 s, failing at 210 s, the same 10 s
    // threshold as above.
    EXPECT_FALSE(w.check(at(209), handshake_since, std::nullopt));
    auto failing = w.check(at(210), handshake_since, std::nullopt);
    ASSERT_TRUE(failing);
    EXPECT_EQ(failing->now, H::failing);
    // A data mark arriving after failing does not step the health back to silent.
    EXPECT_FALSE(w.check(at(211), handshake_since, at(205)));  // silent does not follow failing
}

TEST(PeerWatch, NameLookedUpAgainWhileHandshakesFail) {
    const auto t0 = PeerWatch::Clock::now();
    auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
    PeerWatch w;
    std::vector<int> lookups;
    for (int s = 0; s <= 100; ++s) {
        // The handshake is failing from 5 s until 79 s and absent otherwise.
        const std::optional<PeerWatch::Instant> since = s >= 5 && s < 80 ? std::optional(at(5)) : std::nullopt;
        if (w.resolve_due(at(s), since)) {
            // Records the lookup time, from which resolve_due counts the next 30 s interval.
            w.resolving(at(s));
            lookups.push_back(s);
        }
    }
    // 10 s into the failing handshake, then every 30 s until it ends.
    EXPECT_EQ(lookups, (std::vector<int>{15, 45, 75}));
    // An answer from the peer starts the count afresh.
    w.heard(at(101));
    // After heard resets the count, a handshake failing since 110 s is due for a lookup 10 s
    // later, at 120 s.
    EXPECT_TRUE(w.resolve_due(at(120), at(110)));
}

}  // namespace

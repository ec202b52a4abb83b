// Arbitrary datagrams into the engine. It must never crash, and nothing the
// fuzzer makes up may be accepted: no delivered packet, no handshake answer,
// no new session, no cookie.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "vpn/wireguard/engine.hpp"

namespace {

using namespace vespra::vpn::wireguard;

struct World {
    std::unique_ptr<Tunnel> a;  // initiator with a live session
    std::unique_ptr<Tunnel> b;  // responder with a live session
    std::unique_ptr<Tunnel> c;  // an initiation in flight, no session
    std::uint32_t b_receive_index = 0;
    std::uint32_t c_handshake_index = 0;
    Time now = Time::now();

    World() {
        const Key ka = generate_private_key(), kb = generate_private_key(), kc = generate_private_key();
        a = Tunnel::create(ka, x25519_public(kb), std::nullopt, 25, 0);
        b = Tunnel::create(kb, x25519_public(ka), std::nullopt, std::nullopt, 1);
        c = Tunnel::create(kc, x25519_public(kb), std::nullopt, std::nullopt, 2);
        std::vector<std::uint8_t> o1(2048), o2(2048), o3(2048);
        auto init = a->format_handshake_initiation(o1, false, now);
        auto resp = b->decapsulate(init.packet, o2, now);
        auto keepalive = a->decapsulate(resp.packet, o3, now);
        // The keepalive names b's receiving index.
        std::memcpy(&b_receive_index, keepalive.packet.data() + 4, 4);
        b->decapsulate(keepalive.packet, o1, now);
        auto c_init = c->format_handshake_initiation(o2, false, now);
        std::memcpy(&c_handshake_index, c_init.packet.data() + 4, 4);
        if (!a->has_session() || !b->has_session()) __builtin_trap();
    }
};

World& world() {
    static World w;
    return w;
}

void must_reject(const TunnResult& r) {
    if (r.kind == TunnResult::Kind::write_to_tunnel_v4 || r.kind == TunnResult::Kind::write_to_tunnel_v6)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    // The first byte picks a shape: raw bytes, or a message of one of the
    // four types with its exact size (so that the checks behind the length
    // test are reached), filled from the rest of the input.
    if (size == 0) return 0;
    std::vector<std::uint8_t> d;
    const std::uint8_t shape = data[0] % 5;
    const std::size_t sizes[] = {0, sizeof(MessageInitiation), sizeof(MessageResponse), sizeof(MessageCookieReply), 0};
    if (shape == 0) {
        d.assign(data + 1, data + size);
    } else {
        const std::size_t n = shape == 4 ? std::max<std::size_t>(DATA_MIN_LEN, size - 1) : sizes[shape];
        d.assign(n, 0);
        std::memcpy(d.data(), data + 1, std::min(n, size - 1));
        d[0] = shape;
        d[1] = d[2] = d[3] = 0;
    }
    // Point indices at live state so that the checks behind them run too;
    // the messages stay unauthenticated.
    if (d.size() >= 8 && d[0] == 4 && d[1] == 0) std::memcpy(d.data() + 4, &w.b_receive_index, 4);
    if (d.size() >= 12 && d[0] == 2 && d[1] == 0) std::memcpy(d.data() + 8, &w.c_handshake_index, 4);
    if (d.size() >= 8 && d[0] == 3 && d[1] == 0) std::memcpy(d.data() + 4, &w.c_handshake_index, 4);

    std::vector<std::uint8_t> out(2048);
    const auto b_before = w.b->stats();
    auto r = w.b->decapsulate(d, out, w.now);
    must_reject(r);
    // b answers only a genuine initiation, and there is none here.
    if (r.kind == TunnResult::Kind::write_to_network) __builtin_trap();
    if (w.b->stats().packets_received != b_before.packets_received) __builtin_trap();

    std::vector<std::uint8_t> out2(size > 64 ? 64 : size);  // small buffers too
    must_reject(w.b->decapsulate(d, out2, w.now));

    auto rc = w.c->decapsulate(d, out, w.now);
    must_reject(rc);
    if (w.c->has_session() || w.c->stats().cookies_received != 0) __builtin_trap();
    return 0;
}

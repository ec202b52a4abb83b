// WireGuard engine throughput: a packet encapsulated by one engine and
// decapsulated by the other, against the bare AEAD seal and open of the
// same sizes (the floor the engine's own work sits on), in one run.
#include <chrono>
#include <cstdio>
#include <vector>

#include "vpn/wireguard/engine.hpp"

using namespace vespra::vpn::wireguard;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
    const Key ka = generate_private_key(), kb = generate_private_key();
    auto a = Tunnel::create(ka, x25519_public(kb), std::nullopt, std::nullopt, 0);
    auto b = Tunnel::create(kb, x25519_public(ka), std::nullopt, std::nullopt, 1);
    std::vector<std::uint8_t> o1(2048), o2(2048), o3(2048);
    auto init = a->format_handshake_initiation(o1, false);
    auto resp = b->decapsulate(init.packet, o2);
    auto ka_msg = a->decapsulate(resp.packet, o3);
    b->decapsulate(ka_msg.packet, o1);

    for (std::size_t size : {64u, 512u, 1420u}) {
        std::vector<std::uint8_t> packet(size, 0x11);
        packet[0] = 0x45;
        packet[2] = static_cast<std::uint8_t>(size >> 8);
        packet[3] = static_cast<std::uint8_t>(size);
        const int rounds = 200000;

        // Baseline: seal and open with a kept context.
        AeadContext ctx(ka);
        std::vector<std::uint8_t> sealed(size + TAG_LEN), opened(size);
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) {
            ctx.seal(static_cast<std::uint64_t>(i), packet, sealed);
            if (!ctx.open(static_cast<std::uint64_t>(i), sealed, opened)) return 1;
        }
        const double base = seconds_since(t0);

        std::vector<std::uint8_t> wire(size + 256), plain(2048);
        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) {
            auto e = a->encapsulate(packet, wire);
            auto d = b->decapsulate(e.packet, plain);
            if (d.kind != TunnResult::Kind::write_to_tunnel_v4) return 1;
        }
        const double engine = seconds_since(t0);
        const double mb = static_cast<double>(size) * rounds / 1e6;
        std::printf("packet %4zu B: engine %7.1f MB/s (%.2f us/packet), bare AEAD %7.1f MB/s, ratio %.2f\n", size,
                    mb / engine, engine * 1e6 / rounds, mb / base, engine / base);
    }
    return 0;
}

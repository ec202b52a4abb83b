// Hostile packets from the far side of the tunnel into the stack: each
// input is cut into packets (two length bytes, then the packet), addressed
// to the interface, and fed to one connection in every state it reaches.
// Never a crash; the received bytes the interface shows agree with its
// count; the socket keeps answering.
#include <cstdint>
#include <deque>
#include <memory>

#include "vpn/stack/stack.hpp"

using namespace vespra::vpn::stack;

namespace {

IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress out;
    out.bytes[0] = a, out.bytes[1] = b, out.bytes[2] = c, out.bytes[3] = d;
    return out;
}

Interface& interface() {
    static std::unique_ptr<Interface> iface = [] {
        auto made = Interface::create(1420);
        if (!made) __builtin_trap();
        (void)(*made)->set_address(v4(10, 9, 0, 2), 24);
        (void)(*made)->add_default_ipv4_route(v4(10, 9, 0, 1));
        return std::move(*made);
    }();
    return *iface;
}

std::uint16_t checksum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
    if (n % 2) sum += p[n - 1] << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// Valid lengths and checksums, so that packets get past IP and into TCP.
void seal(Packet& p, std::size_t ihl) {
    p[2] = static_cast<std::uint8_t>(p.size() >> 8), p[3] = static_cast<std::uint8_t>(p.size());
    p[6] &= 0x40, p[7] = 0;  // no fragments
    p[10] = p[11] = 0;
    const auto ip = checksum(p.data(), ihl);
    p[10] = static_cast<std::uint8_t>(ip >> 8), p[11] = static_cast<std::uint8_t>(ip);
    if (p[9] != 6 || p.size() < ihl + 20) return;
    p[ihl + 16] = p[ihl + 17] = 0;
    std::uint8_t pseudo[12] = {10, 9, 0, 1, 10, 9, 0, 2, 0, 6};
    const std::size_t len = p.size() - ihl;
    pseudo[10] = static_cast<std::uint8_t>(len >> 8), pseudo[11] = static_cast<std::uint8_t>(len);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 12; i += 2) sum += (pseudo[i] << 8) | pseudo[i + 1];
    const auto tcp = checksum(p.data() + ihl, len, sum);
    p[ihl + 16] = static_cast<std::uint8_t>(tcp >> 8), p[ihl + 17] = static_cast<std::uint8_t>(tcp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Interface& iface = interface();
    static std::uint16_t local_port = 20000;
    local_port = static_cast<std::uint16_t>(local_port >= 59000 ? 20000 : local_port + 1);
    const auto h = iface.add_tcp_socket();
    (void)iface.connect(h, v4(10, 9, 0, 1), 80, local_port);

    std::deque<Packet> in, out;
    std::size_t i = 0;
    while (i + 2 <= size) {
        const std::size_t n = std::min<std::size_t>((data[i] << 8) | data[i + 1], size - i - 2);
        i += 2;
        Packet p(data + i, data + i + n);
        i += n;
        if (p.size() >= 20 && (p[0] >> 4) == 4) {
            // To us, from the peer, at our port when it is TCP.
            p[12] = 10, p[13] = 9, p[14] = 0, p[15] = 1;
            p[16] = 10, p[17] = 9, p[18] = 0, p[19] = 2;
            const std::size_t ihl = (p[0] & 0x0F) * 4u;
            if (ihl >= 20 && p.size() >= ihl && p.size() <= 0xFFFF) {
                if (p[9] == 6 && p.size() >= ihl + 4) {
                    p[ihl + 2] = static_cast<std::uint8_t>(local_port >> 8);
                    p[ihl + 3] = static_cast<std::uint8_t>(local_port);
                }
                seal(p, ihl);
            }
        }
        in.push_back(std::move(p));
        iface.poll(in, out);
        const auto run = iface.peek_received(h);
        if (run.size() > iface.received_size(h)) __builtin_trap();
        iface.discard_received(h, run.size() / 2);
        if (iface.can_send(h)) {
            const std::uint8_t bytes[] = {'G', 'E', 'T'};
            iface.enqueue(h, bytes);
        }
        (void)iface.state(h);
    }
    iface.remove_socket(h);
    out.clear();
    iface.poll(in, out);
    return 0;
}

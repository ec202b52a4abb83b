#include "vpn/device/wg_device.hpp"

#include "common/logging.hpp"
#include "common/panic.hpp"
#include "vpn/device/tunnel_device.hpp"

namespace vespra::vpn {

using wireguard::TunnResult;

void SharedTunnel::lock_broken() { vespra::panic("WireGuard session lock broken by an earlier failure"); }

void WgDevice::pump_wg_to_rx() {
    for (;;) {
        std::vector<std::uint8_t> in(RECEIVE_BUFFER_SIZE, 0);
        boost::asio::ip::udp::endpoint sender;
        boost::system::error_code ec;
        // The sender is not checked: the engine rejects what it cannot authenticate.
        const std::size_t n = socket->receive_from(boost::asio::buffer(in), sender, 0, ec);
        if (ec) return;  // normally: nothing more waiting
        std::vector<std::uint8_t> out(ENGINE_BUFFER_SIZE, 0);
        tunnel->with_lock([&](wireguard::Tunnel& t) {
            const auto r = t.decapsulate(std::span<const std::uint8_t>(in.data(), n), out);
            switch (r.kind) {
                case TunnResult::Kind::write_to_network: {
                    boost::system::error_code ignored;
                    socket->send_to(boost::asio::buffer(r.packet.data(), r.packet.size()), endpoint, 0, ignored);
                    // A finished handshake may release packets held while
                    // there was no session: send them now rather than one
                    // per timer tick.
                    for (std::size_t i = 0; i < wireguard::Tunnel::MAX_QUEUED_PACKETS; ++i) {
                        std::vector<std::uint8_t> more(ENGINE_BUFFER_SIZE + ENCAPSULATE_OVERHEAD, 0);
                        const auto q = t.decapsulate({}, more);
                        if (q.kind != TunnResult::Kind::write_to_network) break;
                        socket->send_to(boost::asio::buffer(q.packet.data(), q.packet.size()), endpoint, 0, ignored);
                    }
                    break;
                }
                case TunnResult::Kind::write_to_tunnel_v4:
                case TunnResult::Kind::write_to_tunnel_v6:
                    rx_queue.emplace_back(r.packet.begin(), r.packet.end());
                    break;
                default:
                    break;
            }
        });
    }
}

void WgDevice::flush_tx_queue() {
    auto log = vespra::log::get(vespra::log::VPN_DEVICE);
    while (!tx_queue.empty()) {
        Packet packet = std::move(tx_queue.front());
        tx_queue.pop_front();
        std::vector<std::uint8_t> out(packet.size() + ENCAPSULATE_OVERHEAD, 0);
        tunnel->with_lock([&](wireguard::Tunnel& t) {
            const auto r = t.encapsulate(packet, out);
            switch (r.kind) {
                case TunnResult::Kind::write_to_network: {
                    boost::system::error_code ec;
                    socket->send_to(boost::asio::buffer(r.packet.data(), r.packet.size()), endpoint, 0, ec);
                    if (ec) log->error("[wg] udp send_to failed: {}", ec.message());
                    break;
                }
                case TunnResult::Kind::err:
                    log->error("[wg] encapsulate error for {}B IP packet: {}", packet.size(),
                               wireguard::debug_name(r.error));
                    break;
                case TunnResult::Kind::write_to_tunnel_v4:
                case TunnResult::Kind::write_to_tunnel_v6:
                    log->error("[wg] encapsulate returned an unexpected deliver-to-tunnel result");
                    break;
                case TunnResult::Kind::done:
                    break;
            }
        });
    }
}

void WgDevice::tick_timers() {
    std::vector<std::uint8_t> out(ENGINE_BUFFER_SIZE, 0);
    tunnel->with_lock([&](wireguard::Tunnel& t) {
        const auto r = t.update_timers(out);
        if (r.kind == TunnResult::Kind::write_to_network) {
            boost::system::error_code ignored;
            socket->send_to(boost::asio::buffer(r.packet.data(), r.packet.size()), endpoint, 0, ignored);
        }
    });
}

std::optional<WgDevice::Packet> WgDevice::receive() {
    if (rx_queue.empty()) return std::nullopt;
    Packet p = std::move(rx_queue.front());
    rx_queue.pop_front();
    return p;
}

}  // namespace vespra::vpn

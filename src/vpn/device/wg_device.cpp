#include "vpn/device/wg_device.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/logging.hpp"
#include "common/panic.hpp"
#include "vpn/device/tunnel_device.hpp"

namespace vespra::vpn {

using wireguard::TunnResult;

void SharedTunnel::lock_broken() { vespra::panic("WireGuard session lock broken by an earlier failure"); }

void WgDevice::send_now(std::span<const std::uint8_t> datagram) {
    boost::system::error_code ignored;
    socket->send_to(boost::asio::buffer(datagram.data(), datagram.size()), endpoint, 0, ignored);
}

WgDevice::Packet WgDevice::take_buffer(std::size_t size) {
    Packet b;
    if (!spare_.empty()) {
        b = std::move(spare_.back());
        spare_.pop_back();
    }
    b.resize(size);
    return b;
}

bool WgDevice::pump_wg_to_rx(std::size_t max_batches) {
    if (receive_buffers_.empty()) receive_buffers_.assign(BATCH, Packet(RECEIVE_BUFFER_SIZE));
    if (engine_buffer_.size() < ENGINE_BUFFER_SIZE + ENCAPSULATE_OVERHEAD)
        engine_buffer_.assign(ENGINE_BUFFER_SIZE + ENCAPSULATE_OVERHEAD, 0);
    std::array<mmsghdr, BATCH> headers{};
    std::array<iovec, BATCH> vectors{};
    for (std::size_t batch = 0; batch < max_batches; ++batch) {
        for (std::size_t i = 0; i < BATCH; ++i) {
            vectors[i] = {receive_buffers_[i].data(), receive_buffers_[i].size()};
            headers[i] = {};
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        // The sender is not checked: the engine rejects what it cannot authenticate.
        const int got = ::recvmmsg(socket->native_handle(), headers.data(), BATCH, MSG_DONTWAIT, nullptr);
        if (got <= 0) return false;  // normally: nothing more waiting
        for (int i = 0; i < got; ++i) {
            const std::span<const std::uint8_t> in(receive_buffers_[i].data(), headers[i].msg_len);
            tunnel->with_lock([&](wireguard::Tunnel& t) {
                const auto r = t.decapsulate(in, engine_buffer_);
                switch (r.kind) {
                    case TunnResult::Kind::write_to_network: {
                        send_now(r.packet);
                        // A finished handshake may release packets held while
                        // there was no session: send them now rather than one
                        // per timer tick.
                        for (std::size_t q = 0; q < wireguard::Tunnel::MAX_QUEUED_PACKETS; ++q) {
                            const auto more = t.decapsulate({}, engine_buffer_);
                            if (more.kind != TunnResult::Kind::write_to_network) break;
                            send_now(more.packet);
                        }
                        break;
                    }
                    case TunnResult::Kind::write_to_tunnel_v4:
                    case TunnResult::Kind::write_to_tunnel_v6: {
                        Packet p = take_buffer(r.packet.size());
                        std::copy(r.packet.begin(), r.packet.end(), p.begin());
                        rx_queue.push_back(std::move(p));
                        break;
                    }
                    default:
                        break;
                }
            });
        }
        if (static_cast<std::size_t>(got) < BATCH) return false;
    }
    return true;
}

// Encrypts one packet onto the end of `unsent_`.
void WgDevice::encrypt(Packet packet) {
    Packet out = take_buffer(packet.size() + ENCAPSULATE_OVERHEAD);
    tunnel->with_lock([&](wireguard::Tunnel& t) {
        const auto r = t.encapsulate(packet, out);
        switch (r.kind) {
            case TunnResult::Kind::write_to_network: {
                // The datagram starts the buffer; keep just its bytes.
                const auto start = static_cast<std::size_t>(r.packet.data() - out.data());
                if (start) std::memmove(out.data(), r.packet.data(), r.packet.size());
                out.resize(r.packet.size());
                unsent_.push_back(std::move(out));
                out = Packet();
                break;
            }
            case TunnResult::Kind::err:
                vespra::log::get(vespra::log::VPN_DEVICE)
                    ->error("[wg] encapsulate error for {}B IP packet: {}", packet.size(),
                            wireguard::debug_name(r.error));
                break;
            case TunnResult::Kind::write_to_tunnel_v4:
            case TunnResult::Kind::write_to_tunnel_v6:
                vespra::log::get(vespra::log::VPN_DEVICE)
                    ->error("[wg] encapsulate returned an unexpected deliver-to-tunnel result");
                break;
            case TunnResult::Kind::done:
                break;
        }
    });
    if (!out.empty()) spare_.push_back(std::move(out));
    spare_.push_back(std::move(packet));
}

bool WgDevice::flush_tx_queue(std::size_t max_datagrams) {
    auto log = vespra::log::get(vespra::log::VPN_DEVICE);
    // Packets are encrypted only when their turn to leave comes, so that
    // small ones (acknowledgements) can go ahead of queued bulk data while
    // the datagrams still leave in the order of their counters.
    std::array<mmsghdr, BATCH> headers{};
    std::array<iovec, BATCH> vectors{};
    for (;;) {
        while (unsent_.size() < BATCH) {
            if (!tx_urgent.empty()) {
                encrypt(std::move(tx_urgent.front()));
                tx_urgent.pop_front();
            } else if (!tx_queue.empty() && max_datagrams > 0) {
                encrypt(std::move(tx_queue.front()));
                tx_queue.pop_front();
                --max_datagrams;
            } else {
                break;
            }
        }
        if (unsent_.empty()) break;
        const std::size_t n = std::min(unsent_.size(), BATCH);
        for (std::size_t i = 0; i < n; ++i) {
            vectors[i] = {unsent_[i].data(), unsent_[i].size()};
            headers[i] = {};
            headers[i].msg_hdr.msg_name = const_cast<sockaddr*>(endpoint.data());
            headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(endpoint.size());
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent = ::sendmmsg(socket->native_handle(), headers.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            if (errno == EINTR) continue;
            // This datagram cannot go; the stack's retransmissions cover it.
            log->error("[wg] udp send_to failed: {}", std::system_category().message(errno));
            spare_.push_back(std::move(unsent_.front()));
            unsent_.pop_front();
            continue;
        }
        for (int i = 0; i < sent; ++i) {
            spare_.push_back(std::move(unsent_.front()));
            unsent_.pop_front();
        }
    }
    if (spare_.size() > 4 * BATCH) spare_.resize(4 * BATCH);
    return true;
}

void WgDevice::tick_timers() {
    if (engine_buffer_.size() < ENGINE_BUFFER_SIZE + ENCAPSULATE_OVERHEAD)
        engine_buffer_.assign(ENGINE_BUFFER_SIZE + ENCAPSULATE_OVERHEAD, 0);
    tunnel->with_lock([&](wireguard::Tunnel& t) {
        const auto r = t.update_timers(engine_buffer_);
        if (r.kind == TunnResult::Kind::write_to_network) send_now(r.packet);
    });
}

std::optional<WgDevice::Packet> WgDevice::receive() {
    if (rx_queue.empty()) return std::nullopt;
    Packet p = std::move(rx_queue.front());
    rx_queue.pop_front();
    return p;
}

}  // namespace vespra::vpn

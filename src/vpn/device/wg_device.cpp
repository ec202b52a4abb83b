/*
 * Runs the established tunnel's data path over one UDP socket and one shared engine. pump_wg_to_rx
 * reads datagrams in recvmmsg batches, decrypts them under the engine lock and queues the IP
 * packets in rx_queue for receive. flush_tx_queue encrypts packets from tx_urgent and tx_queue
 * only as they are about to leave, then sends them in sendmmsg batches to the current endpoint.
 * tick_timers drives the engine's timers, feeds PeerWatch to log health changes and, for an
 * endpoint given by host name, starts and collects asynchronous lookups. Packet vectors cycle
 * through spare_ so steady traffic reuses buffers.
 */
#include "vpn/device/wg_device.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "common/logging.hpp"
#include "common/panic.hpp"
#include "vpn/device/tunnel_device.hpp"

namespace vespra::vpn {

using wireguard::TunnResult;

namespace {

using udp = boost::asio::ip::udp;

std::string text_of(const udp::endpoint& e) {
    const auto a = e.address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.port());
}

// Whole seconds, truncated: 14.9 s prints as 14.
long seconds(std::chrono::steady_clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Clamping the kernel's address length to the endpoint's capacity keeps both the copy and the
// resize within bounds.
udp::endpoint from_sockaddr(const sockaddr_storage& ss, socklen_t length) {
    udp::endpoint e;
    std::memcpy(e.data(), &ss, std::min<std::size_t>(length, e.capacity()));
    e.resize(std::min<std::size_t>(length, e.capacity()));
    return e;
}

}  // namespace

// A lock reported broken ends the process through panic, so the session is never used again.
void SharedTunnel::lock_broken() { vespra::panic("WireGuard session lock broken by an earlier failure"); }

void WgDevice::send_now(std::span<const std::uint8_t> datagram) { send_to(datagram, endpoint); }

// Send errors are ignored: on the non-blocking socket, a datagram that cannot leave now is simply
// lost.
void WgDevice::send_to(std::span<const std::uint8_t> datagram, const udp::endpoint& to) {
    boost::system::error_code ignored;
    socket->send_to(boost::asio::buffer(datagram.data(), datagram.size()), to, 0, ignored);
}

// An authenticated datagram: the peer is where it came from (WireGuard's
// roaming), and it is there again if it was silent.
void WgDevice::heard_from(const udp::endpoint& source, PeerWatch::Instant now) {
    // pump_wg_to_rx calls this only for authenticated datagrams, so a new source address is taken
    // as the peer roaming, and every later send_now goes there.
    if (source != endpoint) {
        vespra::log::get(vespra::log::VPN_DEVICE)
            ->info("[wg] Peer endpoint moved from {} to {}", text_of(endpoint), text_of(source));
        endpoint = source;
    }
    // The watch also forgets the last lookup time, so after a later outage the first lookup comes
    // as soon as handshakes have gone unanswered for FAILING_AFTER. A log line comes only when the
    // peer had been silent or failing.
    if (const auto change = watch_.heard(now))
        vespra::log::get(vespra::log::VPN_DEVICE)
            ->info("[wg] Tunnel to {} is back up after {} s without an answer", text_of(endpoint),
                   seconds(change->unanswered));
}

// Reuses the most recently returned spare vector, or starts a new one. Its old bytes are not
// cleared, so callers keep only the bytes they write.
WgDevice::Packet WgDevice::take_buffer(std::size_t size) {
    Packet b;
    if (!spare_.empty()) {
        b = std::move(spare_.back());
        spare_.pop_back();
    }
    b.resize(size);
    return b;
}

// Returns true only after max_batches full batches, meaning more may be waiting; a short batch, an
// empty socket or a recvmmsg error returns false. The receive and engine buffers are sized on
// first use, the engine buffer to 2048 + 256 = 2304 bytes.
bool WgDevice::pump_wg_to_rx(std::size_t max_batches) {
    if (receive_buffers_.empty()) receive_buffers_.assign(BATCH, Packet(RECEIVE_BUFFER_SIZE));
    if (engine_buffer_.size() < ENGINE_BUFFER_SIZE + ENCAPSULATE_OVERHEAD)
        engine_buffer_.assign(ENGINE_BUFFER_SIZE + ENCAPSULATE_OVERHEAD, 0);
    std::array<mmsghdr, BATCH> headers{};
    std::array<iovec, BATCH> vectors{};
    std::array<sockaddr_storage, BATCH> sources{};
    for (std::size_t batch = 0; batch < max_batches; ++batch) {
        // The headers are rebuilt for every batch because recvmmsg writes each message's length
        // and source-address length back into them.
        for (std::size_t i = 0; i < BATCH; ++i) {
            vectors[i] = {receive_buffers_[i].data(), receive_buffers_[i].size()};
            headers[i] = {};
            headers[i].msg_hdr.msg_name = &sources[i];
            headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        // Datagrams from any source go to the engine, which rejects what it
        // cannot authenticate; only an authenticated one moves the endpoint.
        const int got = ::recvmmsg(socket->native_handle(), headers.data(), BATCH, MSG_DONTWAIT, nullptr);
        // A recvmmsg error ends the pump the same way as an empty socket.
        if (got <= 0) return false;  // normally: nothing more waiting
        // One timestamp serves the whole batch for the peer watch.
        const auto now = wireguard::Clock::now();
        for (int i = 0; i < got; ++i) {
            // Only the received length is passed on; a datagram longer than RECEIVE_BUFFER_SIZE
            // arrives cut to the buffer's size.
            const std::span<const std::uint8_t> in(receive_buffers_[i].data(), headers[i].msg_len);
            tunnel->with_lock([&](wireguard::Tunnel& t) {
                const auto r = t.decapsulate(in, engine_buffer_);
                // The endpoint is updated before any reply is sent, so send_now below already goes
                // to a peer's new address.
                if (r.authenticated) heard_from(from_sockaddr(sources[i], headers[i].msg_hdr.msg_namelen), now);
                switch (r.kind) {
                    case TunnResult::Kind::write_to_network: {
                        if (!r.authenticated) {
                            // A cookie reply: it belongs to whoever sent the
                            // initiation, which may be the peer from a new
                            // address it has not proved yet.
                            send_to(r.packet, from_sockaddr(sources[i], headers[i].msg_hdr.msg_namelen));
                            break;
                        }
                        send_now(r.packet);
                        // A finished handshake may release packets held while
                        // there was no session: send them now rather than one
                        // per timer tick.
                        for (std::size_t q = 0; q < wireguard::Tunnel::MAX_QUEUED_PACKETS; ++q) {
                            // Decapsulating an empty datagram asks the engine for its next held
                            // packet. At most MAX_QUEUED_PACKETS are drained, stopping at the
                            // first result that is not a datagram.
                            const auto more = t.decapsulate({}, engine_buffer_);
                            if (more.kind != TunnResult::Kind::write_to_network) break;
                            send_now(more.packet);
                        }
                        break;
                    }
                    case TunnResult::Kind::write_to_tunnel_v4:
                    case TunnResult::Kind::write_to_tunnel_v6: {
                        // The packet is copied out because the next decapsulation overwrites
                        // engine_buffer_.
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
        // A batch shorter than BATCH means the socket was drained.
        if (static_cast<std::size_t>(got) < BATCH) return false;
    }
    return true;
}

// Encrypts one packet onto the end of `unsent_`.
void WgDevice::encrypt(Packet packet) {
    // The output is sized for the packet plus ENCAPSULATE_OVERHEAD, so a 1400-byte packet gets a
    // 1656-byte buffer.
    Packet out = take_buffer(packet.size() + ENCAPSULATE_OVERHEAD);
    tunnel->with_lock([&](wireguard::Tunnel& t) {
        const auto r = t.encapsulate(packet, out);
        switch (r.kind) {
            case TunnResult::Kind::write_to_network: {
                // The datagram starts the buffer; keep just its bytes.
                const auto start = static_cast<std::size_t>(r.packet.data() - out.data());
                // memmove is used because source and destination lie in the same buffer and may
                // overlap.
                if (start) std::memmove(out.data(), r.packet.data(), r.packet.size());
                out.resize(r.packet.size());
                unsent_.push_back(std::move(out));
                // Resetting the moved-from vector makes it definitely empty, so the check after
                // the lock does not put the queued datagram's buffer back.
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
    // Unless it became a queued datagram, the output buffer returns to the spares, and the
    // plaintext packet always does. A packet that hit an error or an unexpected result is dropped
    // after its log line.
    if (!out.empty()) spare_.push_back(std::move(out));
    spare_.push_back(std::move(packet));
}

// Returns false when the socket would block, leaving encrypted datagrams in unsent_ for the next
// call. Returns true once unsent_ is empty, whether the queues ran dry or max_datagrams ran out.
// Urgent packets are taken first and without limit, and only bulk ones count against
// max_datagrams, so with max_datagrams 0 the urgent queue still drains.
bool WgDevice::flush_tx_queue(std::size_t max_datagrams) {
    auto log = vespra::log::get(vespra::log::VPN_DEVICE);
    // Packets are encrypted only when their turn to leave comes, so that
    // small ones (acknowledgements) can go ahead of queued bulk data while
    // the datagrams still leave in the order of their counters.
    std::array<mmsghdr, BATCH> headers{};
    std::array<iovec, BATCH> vectors{};
    for (;;) {
        // unsent_ is topped up to one batch at a time, so at most BATCH packets are encrypted
        // ahead of the socket.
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
            // Every datagram of the batch goes to the current endpoint. msg_name is a non-const
            // pointer in the C API, and sendmmsg only reads it.
            headers[i].msg_hdr.msg_name = const_cast<sockaddr*>(endpoint.data());
            headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(endpoint.size());
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent = ::sendmmsg(socket->native_handle(), headers.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
        // sendmmsg returns -1 only when the batch's first datagram could not be sent, so that is
        // the one dropped below. A partial count leaves the rest in unsent_ for the next round.
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            if (errno == EINTR) continue;
            // This datagram cannot go; the stack's retransmissions cover it.
            // A network that is gone fails every datagram: said once, until
            // one goes again.
            if (send_failures_++ == 0)
                log->error("[wg] udp send_to failed: {}", std::system_category().message(errno));
            spare_.push_back(std::move(unsent_.front()));
            unsent_.pop_front();
            continue;
        }
        // A round that sent zero datagrams does not count as recovery.
        if (send_failures_ > 0 && sent > 0) {
            log->info("[wg] udp send_to works again, after {} datagrams failed", send_failures_);
            send_failures_ = 0;
        }
        // Only the datagrams the kernel took leave unsent_, and their buffers become spares.
        for (int i = 0; i < sent; ++i) {
            spare_.push_back(std::move(unsent_.front()));
            unsent_.pop_front();
        }
    }
    // Spares beyond 4 × BATCH are freed, so the memory taken during a burst is not kept.
    if (spare_.size() > 4 * BATCH) spare_.resize(4 * BATCH);
    return true;
}

// The engine's timer step and the reads of its unanswered times happen under one lock, so the
// watch sees the state that step left. The watch and the lookup work then run outside the lock.
void WgDevice::tick_timers() {
    if (engine_buffer_.size() < ENGINE_BUFFER_SIZE + ENCAPSULATE_OVERHEAD)
        engine_buffer_.assign(ENGINE_BUFFER_SIZE + ENCAPSULATE_OVERHEAD, 0);
    std::optional<PeerWatch::Instant> handshake_unanswered;
    std::optional<PeerWatch::Instant> data_unanswered;
    tunnel->with_lock([&](wireguard::Tunnel& t) {
        const auto r = t.update_timers(engine_buffer_);
        // A timer-driven datagram goes to the current endpoint.
        if (r.kind == TunnResult::Kind::write_to_network) send_now(r.packet);
        handshake_unanswered = t.handshake_unanswered_since();
        data_unanswered = t.data_unanswered_since();
    });

    const auto now = wireguard::Clock::now();
    auto log = vespra::log::get(vespra::log::VPN_DEVICE);
    if (const auto change = watch_.check(now, handshake_unanswered, data_unanswered)) {
        if (change->now == PeerWatch::Health::failing)
            log->warn("[wg] Handshake with {} is failing: no answer for {} s", text_of(endpoint),
                      seconds(change->unanswered));
        else
            log->warn("[wg] Peer {} is silent: nothing received for {} s after data was sent", text_of(endpoint),
                      seconds(change->unanswered));
    }
    // A finished lookup is collected before a new one may start, because start_lookup replaces
    // lookup_ and would discard its unread results.
    if (lookup_ && lookup_->done) finish_lookup();
    // No lookup starts while one is pending, and none at all when the endpoint was given as an
    // address.
    if (endpoint_name_ && !(lookup_ && lookup_->pending) && watch_.resolve_due(now, handshake_unanswered)) {
        watch_.resolving(now);
        start_lookup();
    }
}

void WgDevice::follow_endpoint_name(std::string_view endpoint_text) {
    // endpoint_name_ stays empty for an address, or for text that does not split, which turns off
    // every later lookup.
    endpoint_name_ = endpoint_host_name(endpoint_text);
    if (!endpoint_name_) return;
    vespra::log::get(vespra::log::VPN_DEVICE)
        ->info("[wg] Endpoint {} names a host: it is looked up again after {} s of unanswered handshakes, then "
               "every {} s while they stay unanswered",
               std::string(endpoint_text), PeerWatch::FAILING_AFTER.count(), PeerWatch::RESOLVE_INTERVAL.count());
}

void WgDevice::start_lookup() {
    // The resolver is made once on the socket's executor and kept across lookups.
    if (!resolver_) resolver_ = std::make_shared<udp::resolver>(socket->get_executor());
    lookup_ = std::make_shared<Lookup>();
    lookup_->pending = true;
    // Off this thread: the system resolver may take seconds.
    resolver_->async_resolve(endpoint_name_->host, endpoint_name_->port, udp::resolver::numeric_service,
                             [lookup = lookup_](const boost::system::error_code& ec, udp::resolver::results_type r) {
                                 lookup->pending = false;
                                 lookup->done = true;
                                 lookup->error = ec;
                                 // Results are kept in the resolver's order, and finish_lookup
                                 // picks the first usable one in that order.
                                 for (const auto& entry : r) lookup->results.push_back(entry.endpoint());
                             });
}

// Takes the first address the socket can reach; a changed one becomes the
// endpoint at once, with a fresh initiation to it.
void WgDevice::finish_lookup() {
    // Moving lookup_ out leaves it empty, which lets tick_timers start the next lookup when one is
    // due.
    const auto lookup = std::move(lookup_);
    auto log = vespra::log::get(vespra::log::VPN_DEVICE);
    const std::string name = endpoint_name_->host + ":" + endpoint_name_->port;
    boost::system::error_code ec;
    const bool v6_socket = socket->local_endpoint(ec).protocol() == udp::v6();
    std::optional<udp::endpoint> found;
    for (const auto& e : lookup->results) {
        if (e.address().is_v6() == v6_socket) {
            found = e;
            break;
        }
        if (v6_socket && !found)
            found = udp::endpoint(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, e.address().to_v4()),
                                  e.port());
    }
    if (!found) {
        const std::string why = lookup->error ? lookup->error.message() : "no usable address";
        // Said once while it lasts; the tries go on.
        if (!lookup_failing_) log->warn("[wg] Could not look up endpoint {} again: {}", name, why);
        else log->debug("[wg] Could not look up endpoint {} again: {}", name, why);
        // lookup_failing_ makes only the first failure of a run a warning, and any usable result
        // clears it.
        lookup_failing_ = true;
        return;
    }
    lookup_failing_ = false;
    // An unchanged address needs no new handshake.
    if (*found == endpoint) {
        log->debug("[wg] Endpoint {} still resolves to {}", name, text_of(endpoint));
        return;
    }
    log->info("[wg] Endpoint {} re-resolved from {} to {}", name, text_of(endpoint), text_of(*found));
    endpoint = *found;
    // The forced initiation starts a handshake with the new address at once, instead of waiting
    // for the engine's next retry.
    tunnel->with_lock([&](wireguard::Tunnel& t) {
        const auto r = t.format_handshake_initiation(engine_buffer_, true);
        if (r.kind == TunnResult::Kind::write_to_network) send_now(r.packet);
    });
}

std::optional<WgDevice::Packet> WgDevice::receive() {
    // Hands over the oldest decrypted packet; its buffer does not go back to spare_ here.
    if (rx_queue.empty()) return std::nullopt;
    Packet p = std::move(rx_queue.front());
    rx_queue.pop_front();
    return p;
}

}  // namespace vespra::vpn

// The stack interface over lwIP's raw API, built with NO_SYS: lwIP runs
// only inside the calls below, on the caller's thread. This is the only
// file that includes lwIP: its headers redefine byte-order and TCP names
// of the system headers, so nothing here includes socket or Asio headers.
//
// Callbacks from lwIP only record what happened and call the socket's
// wake function; received data stays in lwIP's buffers (pbufs) until the
// owner has passed it on, and only then is the window opened.

#include "vpn/stack/stack.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "vpn/stack/congestion.hpp"

#include <lwip/dns.h>
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/timeouts.h>
#include <lwip/udp.h>

namespace vespra::vpn::stack {
namespace {

// The stack's clock: milliseconds of the monotonic clock, or a value a
// test has set.
std::optional<std::uint32_t> manual_now;

std::uint32_t monotonic_millis() {
    using namespace std::chrono;
    return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::uint64_t monotonic_micros() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

// The key behind initial sequence numbers, drawn once per process.
std::array<unsigned char, 16> isn_key;

void start_stack_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (RAND_bytes(isn_key.data(), static_cast<int>(isn_key.size())) != 1) std::abort();
        lwip_init();
    });
}

TcpState from_lwip(enum tcp_state s) {
    switch (s) {
        case CLOSED: return TcpState::Closed;
        case LISTEN: return TcpState::Listen;
        case SYN_SENT: return TcpState::SynSent;
        case SYN_RCVD: return TcpState::SynReceived;
        case ESTABLISHED: return TcpState::Established;
        case FIN_WAIT_1: return TcpState::FinWait1;
        case FIN_WAIT_2: return TcpState::FinWait2;
        case CLOSE_WAIT: return TcpState::CloseWait;
        case CLOSING: return TcpState::Closing;
        case LAST_ACK: return TcpState::LastAck;
        case TIME_WAIT: return TcpState::TimeWait;
    }
    return TcpState::Closed;
}

ip_addr_t to_lwip(const IpAddress& a) {
    ip_addr_t out;
    std::memset(&out, 0, sizeof out);
    if (a.v6) {
        IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
        std::memcpy(ip_2_ip6(&out)->addr, a.bytes.data(), 16);
    } else {
        IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
        std::memcpy(&ip_2_ip4(&out)->addr, a.bytes.data(), 4);
    }
    return out;
}

IpAddress from_lwip(const ip_addr_t& a) {
    IpAddress out;
    if (IP_IS_V6_VAL(a)) {
        out.v6 = true;
        std::memcpy(out.bytes.data(), ip_2_ip6(&a)->addr, 16);
    } else {
        std::memcpy(out.bytes.data(), &ip_2_ip4(&a)->addr, 4);
    }
    return out;
}

std::string err_text(err_t e) {
    switch (e) {
        case ERR_MEM: return "out of memory";
        case ERR_BUF: return "buffer error";
        case ERR_RTE: return "no route to host";
        case ERR_VAL: return "illegal value";
        case ERR_USE: return "address in use";
        case ERR_ISCONN: return "already connected";
        case ERR_CONN: return "not connected";
        default: return "stack error " + std::to_string(static_cast<int>(e));
    }
}

// Look-ups waiting for the DNS client, by id. lwIP's DNS client is one per
// process and may answer after its asker is gone, so it only ever sees ids.
struct PendingLookup {
    const Interface::Impl* owner;
    Interface::Resolved done;
};
std::map<std::uint64_t, PendingLookup> pending_lookups;
std::uint64_t next_lookup_id = 1;


/// The least wait before a tail-loss probe (see Interface::probe_tails).
constexpr std::uint64_t TAIL_PROBE_MIN_US = 10'000;

/// The longest wait between two SYNs of one connection attempt.
constexpr std::uint64_t MAX_SYN_TIMEOUT_US = 3'000'000;

/// Sets a connection's retransmission timeout, in the stack's ticks rounded
/// to the nearest (the tick timer adds up to one).
void set_pcb_timeout(struct tcp_pcb* pcb, std::uint64_t us) {
    constexpr std::uint64_t tick_us = TCP_SLOW_INTERVAL * 1000;
    pcb->rto = static_cast<s16_t>(std::clamp<std::uint64_t>((us + tick_us / 2) / tick_us, TCP_RTO_MIN_TICKS, 0x7FFF));
}

}  // namespace

// One TCP socket: the lwIP connection (absent before connect and after it
// ends) and the received pbufs not yet taken by the owner.
struct Socket {
    struct tcp_pcb* pcb = nullptr;
    Wake wake;
    std::deque<struct pbuf*> received;  // chains in arrival order
    std::size_t offset = 0;             // bytes of the first chain already taken
    std::size_t received_bytes = 0;     // bytes waiting, offset excluded
    std::size_t unacknowledged = 0;     // taken bytes not yet given back to the window
    bool peer_fin = false;
    bool shut_tx = false;
    bool ended = false;   // the connection is gone
    // For the timeout observer: when the connection last made progress
    // (new data acknowledged, or something to send after an idle spell),
    // and its retransmission count before the timers ran.
    std::uint64_t progress_us = 0;
    u8_t nrtx_before = 0;
    bool probed = false;  // a tail-loss probe went since the last progress
    bool failed = false;  // ... without both sides finishing
    Congestion cc{TCP_MSS, TCP_SND_BUF};
    // Where the controller goes when the socket lets its connection go
    // while lwIP still has bytes to deliver or acknowledge.
    std::map<struct tcp_pcb*, Congestion>* lingering = nullptr;

    ~Socket() {
        for (auto* p : received) pbuf_free(p);
    }
    void notify() const {
        if (wake) wake();
    }
};

struct Interface::Impl {
    struct netif nif {};
    bool added = false;
    bool has_v4 = false;
    bool has_v6 = false;
    std::array<std::uint8_t, 16> address{};
    std::deque<Packet> out;  // sent by lwIP, not yet handed to the device
    // Look-ups the DNS client had no room for (it asks for at most
    // DNS_TABLE_SIZE names at once), in order: each starts when an earlier
    // one has ended (see start_waiting_lookups).
    struct WaitingLookup {
        std::uint64_t id;
        std::string name;
        u8_t type;
    };
    std::deque<WaitingLookup> waiting_lookups;
    Wake output_ready;
    Interface::TimeoutObserver timeout_observer;
    std::map<std::uint64_t, std::unique_ptr<Socket>> sockets;
    std::uint64_t next_handle = 1;
    std::uint64_t congestion_events = 0;
    // The controllers of connections closed by their sockets that lwIP
    // has not finished yet (see close_pcb).
    std::map<struct tcp_pcb*, Congestion> lingering;
    double pacing_rate = 0;            // bytes per second, as last computed
    std::uint64_t pacing_rate_at = 0;  // when, in microseconds

    Socket* find(SocketHandle h) const {
        auto it = sockets.find(h.value);
        return it == sockets.end() ? nullptr : it->second.get();
    }

    // The output gate (see Interface::set_output_limit): new TCP data waits
    // in its connection's unsent queue while the device holds `output_limit`
    // bulk packets or more; retransmissions, acknowledgements and
    // everything else go at once.
    std::size_t output_limit = 0;  // 0: no gate
    std::function<std::size_t()> queued_elsewhere;
    bool output_held = false;               // some new data was held back
    std::vector<struct tcp_pcb*> held_acks;  // ... by connections owing an acknowledgement

    bool output_full() const {
        return output_limit != 0 && out.size() + (queued_elsewhere ? queued_elsewhere() : 0) >= output_limit;
    }

    // A TCP segment with data that the stack is sending: its connection,
    // its data bytes, and whether it goes again (it starts below the next
    // new byte).
    struct DataSegment {
        struct tcp_pcb* pcb;
        std::uint32_t bytes;
        bool resent;
    };
    static std::optional<DataSegment> data_segment(const struct pbuf* p) {
        std::array<std::uint8_t, 60> head{};
        const u16_t n = pbuf_copy_partial(p, head.data(), static_cast<u16_t>(head.size()), 0);
        std::size_t ip_len = 0;
        if (n >= 20 && (head[0] >> 4) == 4 && head[9] == IP_PROTO_TCP) {
            ip_len = (head[0] & 0x0F) * 4u;
        } else if (n >= 40 && (head[0] >> 4) == 6 && head[6] == IP_PROTO_TCP) {
            ip_len = 40;
        } else {
            return std::nullopt;
        }
        if (ip_len + 20 > n) return std::nullopt;
        const std::uint8_t* tcp = head.data() + ip_len;
        const std::size_t tcp_len = (tcp[12] >> 4) * 4u;
        if (p->tot_len <= ip_len + tcp_len) return std::nullopt;  // an acknowledgement, a SYN, a FIN
        const u16_t local_port = static_cast<u16_t>((tcp[0] << 8) | tcp[1]);
        const u16_t remote_port = static_cast<u16_t>((tcp[2] << 8) | tcp[3]);
        const u32_t seq = (u32_t{tcp[4]} << 24) | (u32_t{tcp[5]} << 16) | (u32_t{tcp[6]} << 8) | tcp[7];
        // lwIP moves a connection that receives to the front of the list:
        // a sending one, with its acknowledgements coming in, is found first.
        for (struct tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next)
            if (pcb->local_port == local_port && pcb->remote_port == remote_port)
                return DataSegment{pcb, static_cast<std::uint32_t>(p->tot_len - ip_len - tcp_len),
                                   TCP_SEQ_LT(seq, pcb->snd_nxt)};
        return std::nullopt;
    }

    // The output of every packet the stack sends: new data waits while the
    // gate is closed (false), and a segment sent again is counted by its
    // connection's controller.
    bool admit(const struct pbuf* p) {
        const auto seg = data_segment(p);
        if (!seg) return true;
        if (seg->resent) {
            if (auto* s = static_cast<Socket*>(seg->pcb->callback_arg)) {
                s->cc.on_resent(seg->bytes);
            } else if (auto it = lingering.find(seg->pcb); it != lingering.end()) {
                it->second.on_resent(seg->bytes);
            }
            return true;
        }
        if (!output_full()) return true;
        output_held = true;
        if (std::find(held_acks.begin(), held_acks.end(), seg->pcb) == held_acks.end()) held_acks.push_back(seg->pcb);
        return false;
    }

    // A connection whose data was held back may owe the peer an
    // acknowledgement that would have gone with it: it goes alone.
    void send_held_acks() {
        if (held_acks.empty()) return;
        auto pcbs = std::move(held_acks);
        held_acks.clear();
        for (struct tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next)
            if (std::find(pcbs.begin(), pcbs.end(), pcb) != pcbs.end() && (pcb->flags & TF_ACK_NOW))
                tcp_send_empty_ack(pcb);
    }

    void push_out(struct pbuf* p) {
        Packet packet(p->tot_len);
        pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
        const bool was_empty = out.empty();
        out.push_back(std::move(packet));
        if (was_empty && output_ready) output_ready();
    }

    // What reaches lwIP: TCP and UDP (the DNS client's answers) addressed
    // to the interface. Nothing is forwarded, and no other protocol is
    // needed; fewer input paths means less for a hostile peer to reach.
    bool wanted(std::span<const std::uint8_t> p) const {
        constexpr std::uint8_t TCP = 6, UDP = 17;
        if (p.empty()) return false;
        const int version = p[0] >> 4;
        if (version == 4)
            return has_v4 && p.size() >= 20 && (p[9] == TCP || p[9] == UDP) &&
                   std::equal(p.begin() + 16, p.begin() + 20, address.begin());
        if (version == 6)
            return has_v6 && p.size() >= 40 && (p[6] == TCP || p[6] == UDP) &&
                   std::equal(p.begin() + 24, p.begin() + 40, address.begin());
        return false;
    }

    static err_t output4(struct netif* n, struct pbuf* p, const ip4_addr_t*) {
        auto* impl = static_cast<Impl*>(n->state);
        if (!impl->admit(p)) return ERR_MEM;  // the stack keeps it and tries again
        impl->push_out(p);
        return ERR_OK;
    }
    static err_t output6(struct netif* n, struct pbuf* p, const ip6_addr_t*) {
        auto* impl = static_cast<Impl*>(n->state);
        if (!impl->admit(p)) return ERR_MEM;
        impl->push_out(p);
        return ERR_OK;
    }
    static err_t init_netif(struct netif* n) {
        n->name[0] = 'w';
        n->name[1] = 'g';
        n->output = output4;
        n->output_ip6 = output6;
        n->flags = 0;  // IP medium: no ARP, no neighbour discovery
        return ERR_OK;
    }

    // Callbacks: record and wake only.
    static err_t on_recv(void* arg, struct tcp_pcb*, struct pbuf* p, err_t) {
        auto* s = static_cast<Socket*>(arg);
        if (!p) {
            s->peer_fin = true;
            release_if_done(*s);
        } else {
            s->received.push_back(p);
            s->received_bytes += p->tot_len;
        }
        s->notify();
        return ERR_OK;
    }
    static err_t on_sent(void* arg, struct tcp_pcb*, u16_t) {
        auto* s = static_cast<Socket*>(arg);
        s->progress_us = Interface::now_us();
        s->probed = false;
        s->notify();
        return ERR_OK;
    }

    // Bytes or a FIN join an idle connection: its retransmission timer
    // starts from here, not from the last acknowledgement.
    static void mark_busy(Socket& s) {
        if (s.pcb && !s.pcb->unacked && !s.pcb->unsent) {
            s.progress_us = Interface::now_us();
            s.probed = false;
        }
    }
    static void on_err(void* arg, err_t e) {
        // The pcb is already freed. A closed error after both FINs is the
        // normal end of a connection whose receiving side we kept open.
        auto* s = static_cast<Socket*>(arg);
        s->pcb = nullptr;
        s->ended = true;
        if (!(e == ERR_CLSD && s->peer_fin && s->shut_tx)) s->failed = true;
        s->notify();
    }
    static err_t on_connected(void* arg, struct tcp_pcb*, err_t) {
        static_cast<Socket*>(arg)->notify();
        return ERR_OK;
    }

    static void detach(struct tcp_pcb* pcb) {
        tcp_arg(pcb, nullptr);
        tcp_recv(pcb, nullptr);
        tcp_err(pcb, nullptr);
        tcp_sent(pcb, nullptr);
    }

    // Gives every taken byte back to the window.
    static void acknowledge(Socket& s) {
        while (s.pcb && s.unacknowledged > 0) {
            const auto n = static_cast<u16_t>(std::min<std::size_t>(s.unacknowledged, 0xFFFF));
            tcp_recved(s.pcb, n);
            s.unacknowledged -= n;
        }
    }

    // Both sides have finished: lwIP takes the connection over (TIME_WAIT
    // or the last ACK). Bytes still waiting stay with the socket; they are
    // counted as taken so that the close is not turned into a reset.
    static void release_if_done(Socket& s) {
        if (!s.pcb || !s.peer_fin || !s.shut_tx) return;
        s.unacknowledged += s.received_bytes;
        close_pcb(s);
    }

    // Closes; a reset instead when received bytes were left untaken.
    static void close_pcb(Socket& s) {
        if (!s.pcb) return;
        acknowledge(s);
        struct tcp_pcb* pcb = s.pcb;
        detach(pcb);
        if (s.lingering) s.lingering->insert_or_assign(pcb, s.cc);
        if (tcp_close(pcb) != ERR_OK) {
            if (s.lingering) s.lingering->erase(pcb);
            tcp_abort(pcb);
        }
        s.pcb = nullptr;
        s.ended = true;
    }

    static TcpState state_of(const Socket& s) { return s.pcb ? from_lwip(s.pcb->state) : TcpState::Closed; }

    static std::size_t room_of(const Socket& s) {
        if (!s.pcb || s.shut_tx) return 0;
        const TcpState st = state_of(s);
        if (st != TcpState::Established && st != TcpState::CloseWait) return 0;
        // Keep a few queue entries in reserve so one write always fits.
        if (tcp_sndqueuelen(s.pcb) + 64 >= TCP_SND_QUEUELEN) return 0;
        return tcp_sndbuf(s.pcb);
    }

    static void on_dns_found(const char*, const ip_addr_t* address, void* arg) {
        const auto id = reinterpret_cast<std::uintptr_t>(arg);
        auto it = pending_lookups.find(id);
        if (it == pending_lookups.end()) return;  // cancelled, or its asker is gone
        auto done = std::move(it->second.done);
        pending_lookups.erase(it);
        if (address)
            done(from_lwip(*address));
        else
            done(std::nullopt);
    }
};

namespace {

// The addresses, ports and acknowledgement number of a bare
// acknowledgement; none for any other packet.
struct BareAck {
    std::span<const std::uint8_t> addresses;
    std::uint32_t ports;
    std::uint32_t ack;
};

std::optional<BareAck> bare_ack(std::span<const std::uint8_t> p) {
    constexpr std::uint8_t ACK_ONLY = 0x10;
    std::size_t ip_len = 0;
    std::span<const std::uint8_t> addresses;
    if (p.size() >= 20 && (p[0] >> 4) == 4 && p[9] == IP_PROTO_TCP) {
        ip_len = (p[0] & 0x0F) * 4u;
        addresses = p.subspan(12, 8);
    } else if (p.size() >= 40 && (p[0] >> 4) == 6 && p[6] == IP_PROTO_TCP) {
        ip_len = 40;
        addresses = p.subspan(8, 32);
    } else {
        return std::nullopt;
    }
    if (p.size() != ip_len + 20) return std::nullopt;  // data or options (SACK blocks)
    const auto* tcp = p.data() + ip_len;
    if ((tcp[12] >> 4) != 5 || tcp[13] != ACK_ONLY) return std::nullopt;
    return BareAck{addresses, (std::uint32_t{tcp[0]} << 24) | (std::uint32_t{tcp[1]} << 16) | (tcp[2] << 8) | tcp[3],
                   (std::uint32_t{tcp[8]} << 24) | (std::uint32_t{tcp[9]} << 16) | (tcp[10] << 8) | tcp[11]};
}

}  // namespace

bool acknowledgement_supersedes(std::span<const std::uint8_t> later, std::span<const std::uint8_t> earlier) {
    const auto l = bare_ack(later);
    const auto e = bare_ack(earlier);
    return l && e && l->ports == e->ports && std::ranges::equal(l->addresses, e->addresses) &&
           TCP_SEQ_GT(l->ack, e->ack);
}

const char* state_name(TcpState state) {
    static const char* names[] = {"Closed",   "Listen",    "SynSent", "SynReceived", "Established", "FinWait1",
                                  "FinWait2", "CloseWait", "Closing", "LastAck",     "TimeWait"};
    return names[static_cast<int>(state)];
}

Interface::Interface(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Interface>> Interface::create(std::size_t mtu) {
    start_stack_once();
    auto impl = std::make_unique<Impl>();
    // The input function runs the packet through IP at once, in the call
    // that feeds it.
    if (!netif_add(&impl->nif, nullptr, nullptr, nullptr, impl.get(), Impl::init_netif, ip_input))
        return make_error("could not add the network interface");
    impl->added = true;
    impl->nif.mtu = static_cast<u16_t>(mtu);
#if LWIP_IPV6
    impl->nif.mtu6 = static_cast<u16_t>(mtu);
#endif
    netif_set_up(&impl->nif);
    netif_set_link_up(&impl->nif);
    return std::unique_ptr<Interface>(new Interface(std::move(impl)));
}

Interface::~Interface() {
    impl_->output_ready = nullptr;
    for (auto& [handle, socket] : impl_->sockets) {
        if (socket->pcb) {
            Impl::detach(socket->pcb);
            tcp_abort(socket->pcb);
            socket->pcb = nullptr;
        }
    }
    for (auto it = pending_lookups.begin(); it != pending_lookups.end();)
        it = it->second.owner == impl_.get() ? pending_lookups.erase(it) : std::next(it);
    for (u8_t i = 0; i < DNS_MAX_SERVERS; ++i) dns_setserver(i, nullptr);
    if (impl_->added) netif_remove(&impl_->nif);
}

Result<void> Interface::set_address(const IpAddress& address, std::uint8_t prefix) {
    ip_addr_t a = to_lwip(address);
    impl_->address = address.bytes;
    if (address.v6) {
        if (prefix > 128) return make_error("prefix too long");
        netif_ip6_addr_set(&impl_->nif, 0, ip_2_ip6(&a));
        netif_ip6_addr_set_state(&impl_->nif, 0, IP6_ADDR_PREFERRED);
        impl_->has_v6 = true;
    } else {
        if (prefix > 32) return make_error("prefix too long");
        ip4_addr_t mask;
        mask.addr = prefix == 0 ? 0 : PP_HTONL(0xFFFFFFFFu << (32 - prefix));
        netif_set_addr(&impl_->nif, ip_2_ip4(&a), &mask, IP4_ADDR_ANY4);
        impl_->has_v4 = true;
    }
    return {};
}

Result<void> Interface::add_default_ipv4_route(const IpAddress& gateway) {
    if (gateway.v6) return make_error("the gateway is not an IPv4 address");
    ip_addr_t gw = to_lwip(gateway);
    netif_set_gw(&impl_->nif, ip_2_ip4(&gw));
    netif_set_default(&impl_->nif);
    return {};
}

void Interface::set_output_ready(Wake wake) { impl_->output_ready = std::move(wake); }

SocketHandle Interface::add_tcp_socket(Wake wake) {
    auto socket = std::make_unique<Socket>();
    socket->lingering = &impl_->lingering;
    socket->wake = std::move(wake);
    const SocketHandle h{impl_->next_handle++};
    impl_->sockets.emplace(h.value, std::move(socket));
    return h;
}

void Interface::remove_socket(SocketHandle handle) {
    auto it = impl_->sockets.find(handle.value);
    if (it == impl_->sockets.end()) return;
    it->second->wake = nullptr;
    Impl::close_pcb(*it->second);
    impl_->sockets.erase(it);
}

Result<void, Interface::ConnectError> Interface::connect(SocketHandle handle, const IpAddress& address,
                                                         std::uint16_t port, std::uint16_t local_port) {
    auto refused = [](std::string message) { return ConnectError{ConnectError::Kind::refused, std::move(message)}; };
    Socket* s = impl_->find(handle);
    if (!s) return refused("no such socket");
    if (s->pcb || s->ended) return refused("socket is not closed");
    if (port == 0 || local_port == 0) return refused("port 0");
    ip_addr_t remote = to_lwip(address);
    if (ip_addr_isany(&remote) || ip_addr_ismulticast(&remote) ||
        (!address.v6 && ip4_addr_isbroadcast(ip_2_ip4(&remote), &impl_->nif)))
        return refused("unusable address");
    if ((address.v6 && !impl_->has_v6) || (!address.v6 && !impl_->has_v4)) return refused("no source address");

    struct tcp_pcb* pcb = tcp_new_ip_type(address.v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
    if (!pcb) return refused("out of memory");
    tcp_arg(pcb, s);
    tcp_recv(pcb, Impl::on_recv);
    tcp_sent(pcb, Impl::on_sent);
    tcp_err(pcb, Impl::on_err);
    tcp_nagle_disable(pcb);
    // The SYN waits the controller's first timeout, not the stack's own.
    set_pcb_timeout(pcb, s->cc.timeout_us());
    tcp_bind_netif(pcb, &impl_->nif);
    // The local port is refused only where the whole address pair is in use
    // (see SO_REUSE in lwipopts.h).
    ip_set_option(pcb, SOF_REUSEADDR);
    err_t e = tcp_bind(pcb, address.v6 ? IP6_ADDR_ANY : IP4_ADDR_ANY, local_port);
    if (e == ERR_OK) e = tcp_connect(pcb, &remote, port, Impl::on_connected);
    if (e != ERR_OK) {
        Impl::detach(pcb);
        tcp_abort(pcb);
        return ConnectError{e == ERR_USE ? ConnectError::Kind::local_port_taken : ConnectError::Kind::refused,
                            err_text(e)};
    }
    s->pcb = pcb;
    s->progress_us = now_us();
    return {};
}

TcpState Interface::state(SocketHandle handle) const {
    const Socket* s = impl_->find(handle);
    return s ? Impl::state_of(*s) : TcpState::Closed;
}

bool Interface::can_send(SocketHandle handle) const { return send_room(handle) > 0; }

std::size_t Interface::send_room(SocketHandle handle) const {
    const Socket* s = impl_->find(handle);
    return s ? Impl::room_of(*s) : 0;
}

std::size_t Interface::enqueue(SocketHandle handle, std::span<const std::uint8_t> bytes) {
    Socket* s = impl_->find(handle);
    if (!s || !s->pcb || bytes.empty()) return 0;
    Impl::mark_busy(*s);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t n = std::min(bytes.size() - done, Impl::room_of(*s));
        if (n == 0) break;
        if (tcp_write(s->pcb, bytes.data() + done, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY) != ERR_OK) break;
        done += n;
    }
    if (done && s->pcb) tcp_output(s->pcb);
    impl_->send_held_acks();
    return done;
}

void Interface::shutdown_send(SocketHandle handle) {
    Socket* s = impl_->find(handle);
    if (!s || !s->pcb || s->shut_tx) return;
    Impl::mark_busy(*s);
    s->shut_tx = true;
    if (s->peer_fin) {
        Impl::release_if_done(*s);
        return;
    }
    if (tcp_shutdown(s->pcb, 0, 1) != ERR_OK) {
        // No memory for the FIN now: a full close sends it when it can.
        Impl::close_pcb(*s);
        return;
    }
    if (s->pcb) tcp_output(s->pcb);
}

bool Interface::has_received(SocketHandle handle) const {
    const Socket* s = impl_->find(handle);
    return s && s->received_bytes > 0;
}

std::size_t Interface::received_size(SocketHandle handle) const {
    const Socket* s = impl_->find(handle);
    return s ? s->received_bytes : 0;
}

std::span<const std::uint8_t> Interface::peek_received(SocketHandle handle) const {
    std::span<const std::uint8_t> run;
    peek_received(handle, std::span(&run, 1));
    return run;
}

std::size_t Interface::peek_received(SocketHandle handle, std::span<std::span<const std::uint8_t>> runs) const {
    const Socket* s = impl_->find(handle);
    if (!s || s->received_bytes == 0) return 0;
    std::size_t n = 0;
    std::size_t skip = s->offset;
    for (const struct pbuf* chain : s->received) {
        for (const struct pbuf* q = chain; q && n < runs.size(); q = q->next) {
            if (skip >= q->len) {
                skip -= q->len;
                continue;
            }
            runs[n++] = {static_cast<const std::uint8_t*>(q->payload) + skip, q->len - skip};
            skip = 0;
        }
        if (n == runs.size()) break;
    }
    return n;
}

void Interface::discard_received(SocketHandle handle, std::size_t count) {
    Socket* s = impl_->find(handle);
    if (!s) return;
    count = std::min(count, s->received_bytes);
    s->received_bytes -= count;
    s->unacknowledged += count;
    s->offset += count;
    while (!s->received.empty() && s->offset >= s->received.front()->tot_len) {
        s->offset -= s->received.front()->tot_len;
        pbuf_free(s->received.front());
        s->received.pop_front();
    }
    // The window follows what the owner has taken.
    Impl::acknowledge(*s);
}

bool Interface::peer_finished(SocketHandle handle) const {
    const Socket* s = impl_->find(handle);
    return s && s->peer_fin;
}

bool Interface::failed(SocketHandle handle) const {
    const Socket* s = impl_->find(handle);
    return s && s->failed;
}

void Interface::close(SocketHandle handle) {
    if (Socket* s = impl_->find(handle)) Impl::close_pcb(*s);
}

void Interface::abort(SocketHandle handle) {
    Socket* s = impl_->find(handle);
    if (!s || !s->pcb) return;
    struct tcp_pcb* pcb = s->pcb;
    Impl::detach(pcb);
    s->pcb = nullptr;
    s->ended = true;
    tcp_abort(pcb);
}

Result<void> Interface::set_dns_servers(std::span<const IpAddress> servers) {
    if (servers.size() > MAX_DNS_SERVERS) return make_error("too many name servers");
    for (u8_t i = 0; i < DNS_MAX_SERVERS; ++i) {
        if (i < servers.size()) {
            ip_addr_t a = to_lwip(servers[i]);
            dns_setserver(i, &a);
        } else {
            dns_setserver(i, nullptr);
        }
    }
    return {};
}

namespace {

/// Hands look-up `id` to the DNS client; false when the client has no room
/// for another name now (the look-up is then still pending).
bool start_lookup(std::uint64_t id, const std::string& name, u8_t type) {
    ip_addr_t address;
    const err_t e = dns_gethostbyname_addrtype(name.c_str(), &address, Interface::Impl::on_dns_found,
                                               reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)), type);
    if (e == ERR_INPROGRESS) return true;
    if (e == ERR_MEM) return false;
    auto it = pending_lookups.find(id);
    if (it == pending_lookups.end()) return true;  // answered inside the call
    auto callback = std::move(it->second.done);
    pending_lookups.erase(it);
    if (e == ERR_OK)
        callback(from_lwip(address));
    else
        callback(std::nullopt);
    return true;
}

/// The name as the DNS client is asked for it: without the dot that may
/// end an absolute name. Nothing when it is no name: an empty label, a
/// label over 63 bytes, too long, or a NUL (lwIP reads a C string); the
/// client would put any of these into a malformed query.
std::optional<std::string> query_name(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() >= DNS_MAX_NAME_LENGTH || name.find('\0') != std::string_view::npos)
        return std::nullopt;
    for (std::size_t start = 0;;) {
        const std::size_t dot = name.find('.', start);
        const std::size_t end = dot == std::string_view::npos ? name.size() : dot;
        if (end == start || end - start > 63) return std::nullopt;
        if (dot == std::string_view::npos) return std::string(name);
        start = dot + 1;
    }
}

}  // namespace

std::uint64_t Interface::resolve(const std::string& name, Resolved done) {
    const std::uint64_t id = next_lookup_id++;
    auto asked = query_name(name);
    if (!asked) {
        done(std::nullopt);
        return id;
    }
    const u8_t type = impl_->has_v6 && !impl_->has_v4 ? LWIP_DNS_ADDRTYPE_IPV6 : LWIP_DNS_ADDRTYPE_IPV4;
    pending_lookups.emplace(id, PendingLookup{impl_.get(), std::move(done)});
    // Behind others that wait, or when the client is full: in line.
    if (!impl_->waiting_lookups.empty() || !start_lookup(id, *asked, type))
        impl_->waiting_lookups.push_back({id, std::move(*asked), type});
    return id;
}

void Interface::start_waiting_lookups() {
    auto& waiting = impl_->waiting_lookups;
    while (!waiting.empty()) {
        const auto& next = waiting.front();
        if (pending_lookups.count(next.id) && !start_lookup(next.id, next.name, next.type)) return;
        waiting.pop_front();
    }
}

void Interface::cancel_lookup(std::uint64_t id) { pending_lookups.erase(id); }

void Interface::input(std::span<const std::uint8_t> packet) {
    if (!impl_->wanted(packet) || packet.size() > 0xFFFF) return;
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
    if (!p) return;
    pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
    impl_->nif.input(p, &impl_->nif);  // IP input takes the pbuf in every case
    impl_->send_held_acks();
}

void Interface::set_output_limit(std::size_t packets, std::function<std::size_t()> queued_elsewhere) {
    impl_->output_limit = packets;
    impl_->queued_elsewhere = std::move(queued_elsewhere);
}

void Interface::resume_output() {
    if (!impl_->output_held || impl_->output_full()) return;
    impl_->output_held = false;
    tcp_txnow();
    impl_->send_held_acks();
}

void Interface::poll(std::deque<Packet>& rx_queue, std::deque<Packet>& tx_queue) {
    while (!rx_queue.empty()) {
        Packet packet = std::move(rx_queue.front());
        rx_queue.pop_front();
        input(packet);
    }
    // Answers that came in made room for waiting look-ups.
    start_waiting_lookups();
    while (!impl_->out.empty()) {
        tx_queue.push_back(std::move(impl_->out.front()));
        impl_->out.pop_front();
    }
}

std::uint32_t Interface::run_timers() {
    // Retransmission timeouts fire only in the timers (a fast retransmit
    // comes with an input): a count that grew meanwhile is one.
    if (impl_->timeout_observer)
        for (auto& [handle, s] : impl_->sockets)
            if (s->pcb) s->nrtx_before = s->pcb->nrtx;
    sys_check_timeouts();
    // Look-ups that gave up made room for waiting ones.
    start_waiting_lookups();
    probe_tails();
    if (impl_->timeout_observer) {
        const std::uint64_t now = now_us();
        for (auto& [handle, s] : impl_->sockets) {
            const struct tcp_pcb* pcb = s->pcb;
            if (!pcb || pcb->nrtx <= s->nrtx_before) continue;
            impl_->timeout_observer(RetransmissionTimeout{
                .handle = SocketHandle{handle},
                .local_port = pcb->local_port,
                .remote_port = pcb->remote_port,
                .retransmissions = pcb->nrtx,
                .stalled_us = now - std::min(now, s->progress_us),
                .next_timeout_ms = static_cast<std::uint32_t>(pcb->rto) * TCP_SLOW_INTERVAL,
                .connecting = pcb->state == SYN_SENT,
            });
        }
    }
    // Controllers of connections lwIP has ended go.
    if (!impl_->lingering.empty()) {
        std::set<const struct tcp_pcb*> active;
        for (const struct tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) active.insert(pcb);
        std::erase_if(impl_->lingering, [&](const auto& entry) { return !active.count(entry.first); });
    }
    return sys_timeouts_sleeptime();
}

void Interface::probe_tails() {
    // A tail-loss probe: a connection whose data in flight has gone
    // unacknowledged for two round trips (and 10 ms at least) sends a
    // segment again. Outside a recovery it is the last one: when the tail
    // was lost the probe fills it; when more was lost, the peer's answer
    // reports what it holds beyond the holes and starts the fast recovery
    // at once (the stack then counts it as the third duplicate). In a
    // recovery that stands still it is the first hole, whose copy was
    // lost with nothing sent after it to show that. Without the probe
    // either waited for the retransmission timeout, a round trip plus
    // 200 ms and more, after which everything past the hole goes again.
    const std::uint64_t now = now_us();
    for (auto& [handle, s] : impl_->sockets) {
        struct tcp_pcb* pcb = s->pcb;
        if (!pcb || s->probed || !pcb->unacked || (pcb->flags & TF_RTO)) continue;
        // A fast retransmit counts as a retransmission; any other means a
        // timeout's episode.
        if (pcb->nrtx != 0 && !(pcb->flags & TF_INFR)) continue;
        if (pcb->state != ESTABLISHED && pcb->state != CLOSE_WAIT) continue;
        const std::uint64_t srtt = s->cc.path().smoothed_rtt_us();
        if (srtt == 0 || now - std::min(now, s->progress_us) < std::max<std::uint64_t>(2 * srtt, TAIL_PROBE_MIN_US))
            continue;
        s->probed = true;
        if (pcb->flags & TF_INFR) {
            tcp_rexmit_hole(pcb, pcb->unacked);
        } else if (tcp_rexmit_hole(pcb, pcb->unacked_tail) == ERR_OK && pcb->dupacks < 2) {
            pcb->dupacks = 2;
        }
    }
}

void Interface::set_timeout_observer(TimeoutObserver observer) { impl_->timeout_observer = std::move(observer); }

std::uint64_t Interface::congestion_events() const { return impl_->congestion_events; }

double Interface::pacing_rate() {
    // Every connection with bytes out counts; one without an estimate yet
    // makes the sum unknown. Worked out at most once a millisecond.
    const std::uint64_t now = now_us();
    if (now - impl_->pacing_rate_at < 1000) return impl_->pacing_rate;
    impl_->pacing_rate_at = now;
    double sum = 0;
    for (const auto& [handle, socket] : impl_->sockets) {
        const struct tcp_pcb* pcb = socket->pcb;
        if (!pcb || (!pcb->unsent && !pcb->unacked)) continue;
        const double rate = socket->cc.path().pacing_rate(now);
        if (rate <= 0) {
            sum = 0;
            break;
        }
        sum += rate;
    }
    impl_->pacing_rate = sum;
    return sum;
}

std::uint64_t Interface::now_us() { return manual_now ? std::uint64_t{*manual_now} * 1000 : monotonic_micros(); }

void Interface::set_manual_clock(std::optional<std::uint32_t> now_ms) { manual_now = now_ms; }

std::uint32_t Interface::now_ms() { return manual_now ? *manual_now : monotonic_millis(); }

}  // namespace vespra::vpn::stack

// What lwIP asks of its platform.
extern "C" {

u32_t sys_now(void) {
    using vespra::vpn::stack::manual_now;
    return manual_now ? *manual_now : vespra::vpn::stack::monotonic_millis();
}

uint32_t vespra_lwip_rand(void) {
    uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) std::abort();
    return v;
}

void vespra_lwip_assert(const char* message, int line, const char* file) {
    std::fprintf(stderr, "TCP/IP stack check failed: %s (%s:%d)\n", message, file, line);
    std::fflush(stderr);
    std::abort();
}

// The congestion controller of each connection (see Congestion) sets the
// window, the slow-start threshold and the retransmission timeout at every
// event the stack reports.
u32_t vespra_lwip_now_us(void) { return static_cast<u32_t>(vespra::vpn::stack::Interface::now_us()); }

void vespra_lwip_tcp_cc(struct tcp_pcb* pcb, unsigned event, u32_t value) {
    using vespra::vpn::stack::Congestion;
    using vespra::vpn::stack::Interface;
    struct netif* n = netif_get_by_index(pcb->netif_idx);
    auto* impl = n ? static_cast<Interface::Impl*>(n->state) : nullptr;
    Congestion* cc = nullptr;
    if (auto* s = static_cast<vespra::vpn::stack::Socket*>(pcb->callback_arg)) {
        cc = &s->cc;
    } else if (impl) {
        cc = &impl->lingering.try_emplace(pcb, TCP_MSS, TCP_SND_BUF).first->second;
    } else {
        return;
    }
    Congestion::Window w{
        .mss = pcb->mss,
        .cwnd = pcb->cwnd,
        .ssthresh = pcb->ssthresh,
        .bytes_acked = pcb->bytes_acked,
        .receive_window = pcb->snd_wnd,
        .held = pcb->sack_held,
        .in_recovery = (pcb->flags & TF_INFR) != 0,
        .after_timeout = (pcb->flags & TF_RTO) != 0,
        .sack = (pcb->flags & TF_SACK) != 0,
        .nothing_queued = pcb->unsent == nullptr,
    };
    const std::uint64_t now = Interface::now_us();
    auto set_timeout = [pcb](std::uint64_t us) { vespra::vpn::stack::set_pcb_timeout(pcb, us); };
    switch (event) {
        case TCP_CC_START: cc->on_start(now, w); break;
        case TCP_CC_ACK:
            cc->on_ack(now, value, w);
            set_timeout(cc->timeout_us());
            break;
        case TCP_CC_DUPACK: cc->on_duplicate(now, w); break;
        case TCP_CC_LOSS:
            cc->on_loss(now, w);
            if (impl) ++impl->congestion_events;
            break;
        case TCP_CC_TIMEOUT:
            // A connection attempt keeps its window; its wait doubles at
            // each timeout (RFC 6298, section 5.5) up to the three seconds
            // every attempt used to wait, so that a destination that never
            // answers is given up after about as long as before (1 + 2 + 3
            // x 5 seconds for the SYN and its six retransmissions).
            if (pcb->state < ESTABLISHED) {
                set_timeout(std::min(cc->backed_off_timeout_us(value), vespra::vpn::stack::MAX_SYN_TIMEOUT_US));
                return;
            }
            if (impl && value == 0) ++impl->congestion_events;
            cc->on_timeout(now, value, w);
            set_timeout(cc->backed_off_timeout_us(value));
            break;
        case TCP_CC_SEND: cc->on_send_from_idle(now, w); break;
        case TCP_CC_RTT:
            cc->on_rtt(now, value);
            set_timeout(cc->timeout_us());
            return;
        default: return;
    }
    pcb->cwnd = w.cwnd;
    pcb->ssthresh = w.ssthresh;
    pcb->bytes_acked = w.bytes_acked;
}

// RFC 6528: a keyed hash of the connection's addresses and ports, plus a
// clock that advances every 4 microseconds.

u32_t vespra_lwip_tcp_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip,
                          u16_t remote_port) {
    unsigned char input[2 * 17 + 4] = {};
    std::size_t n = 0;
    auto put_address = [&](const ip_addr_t* a) {
        const bool v6 = IP_IS_V6(a);
        input[n++] = v6 ? 6 : 4;
        if (v6) {
            std::memcpy(input + n, ip_2_ip6(a)->addr, 16);
            n += 16;
        } else {
            std::memcpy(input + n, &ip_2_ip4(a)->addr, 4);
            n += 4;
        }
    };
    put_address(local_ip);
    put_address(remote_ip);
    input[n++] = static_cast<unsigned char>(local_port >> 8);
    input[n++] = static_cast<unsigned char>(local_port);
    input[n++] = static_cast<unsigned char>(remote_port >> 8);
    input[n++] = static_cast<unsigned char>(remote_port);

    std::uint64_t hash = 0;
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    std::size_t out_len = 0;
    if (!ctx || EVP_MAC_init(ctx, vespra::vpn::stack::isn_key.data(), vespra::vpn::stack::isn_key.size(), nullptr) != 1 ||
        EVP_MAC_update(ctx, input, n) != 1 ||
        EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(&hash), &out_len, sizeof hash) != 1)
        hash = vespra_lwip_rand();  // no keyed hash: a random number is still unpredictable
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);

    using namespace std::chrono;
    const auto ticks = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count() / 4;
    return static_cast<u32_t>(hash) + static_cast<u32_t>(ticks);
}

}  // extern "C"

// The stack interface over lwIP's raw TCP API. This is the only file that
// includes lwIP: its headers redefine byte-order and TCP names of the
// system headers, so nothing here includes socket or Asio headers.
//
// lwIP runs its own thread (timers, retransmissions) and is guarded by its
// core lock. Callbacks run with that lock held, either on lwIP's thread or
// on ours inside a locked call, so all per-socket state below is guarded
// by the core lock; callbacks only record what happened.

#include "vpn/socks5_server/stack.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>

// The port's locking functions are C, but its header declares them
// without saying so.
extern "C" {
void sys_lock_tcpip_core(void);
void sys_unlock_tcpip_core(void);
void sys_check_core_locking(void);
void sys_mark_tcpip_thread(void);
}

#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>

namespace vespra::vpn::stack {
namespace {

// Keeps this many pbufs of the send queue in reserve, so that one enqueue
// of a few kilobytes always finds room for its segments.
constexpr int SEND_QUEUE_RESERVE = 8;

// Holds the core lock for a scope.
class CoreLock {
public:
    CoreLock() { LOCK_TCPIP_CORE(); }
    ~CoreLock() { UNLOCK_TCPIP_CORE(); }
    CoreLock(const CoreLock&) = delete;
    CoreLock& operator=(const CoreLock&) = delete;
};

// Starts lwIP's thread once per process; lwIP has no way to stop it.
void start_stack_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // lwIP draws its ephemeral ports from rand(); seed it so that runs
        // do not repeat the same ports.
        std::random_device rd;
        std::srand(rd());
        std::promise<void> ready;
        tcpip_init([](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }, &ready);
        ready.get_future().wait();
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

}  // namespace

// One TCP socket: the lwIP connection (absent before connect and after it
// ends), the receive ring the server reads from, and bytes accepted by
// `enqueue` that lwIP had no room for yet.
struct Socket {
    struct tcp_pcb* pcb = nullptr;
    std::vector<std::uint8_t> ring;
    std::size_t head = 0;   // first unread byte
    std::size_t count = 0;  // unread bytes
    std::vector<std::uint8_t> pending;
    std::size_t send_buffer = 0;
    bool ended = false;  // connected once and gone since (reset, closed, timed out)

    std::size_t ring_free() const { return ring.size() - count; }
};

struct Interface::Impl {
    struct netif nif {};
    bool added = false;
    bool has_v4 = false;
    bool has_v6 = false;
    std::array<std::uint8_t, 16> address{};
    std::mutex out_mutex;
    std::deque<Packet> out;  // sent by lwIP, not yet handed to the device
    std::map<std::uint64_t, std::unique_ptr<Socket>> sockets;
    std::uint64_t next_handle = 1;

    Socket* find(SocketHandle h) const {
        auto it = sockets.find(h.value);
        return it == sockets.end() ? nullptr : it->second.get();
    }

    void push_out(struct pbuf* p) {
        Packet packet(p->tot_len);
        pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
        std::lock_guard lock(out_mutex);
        out.push_back(std::move(packet));
    }

    // What reaches lwIP: TCP addressed to the interface. lwIP would try to
    // forward other destinations, and the server needs no other protocol;
    // some of lwIP's other input paths abort the process on crafted
    // packets (a UDP-Lite checksum coverage, for one).
    bool wanted(const Packet& p) const {
        constexpr std::uint8_t TCP = 6;
        if (p.empty()) return false;
        const int version = p[0] >> 4;
        if (version == 4)
            return has_v4 && p.size() >= 20 && p[9] == TCP && std::equal(p.begin() + 16, p.begin() + 20, address.begin());
        if (version == 6)
            return has_v6 && p.size() >= 40 && p[6] == TCP && std::equal(p.begin() + 24, p.begin() + 40, address.begin());
        return false;
    }

    static err_t output4(struct netif* n, struct pbuf* p, const ip4_addr_t*) {
        static_cast<Impl*>(n->state)->push_out(p);
        return ERR_OK;
    }
    static err_t output6(struct netif* n, struct pbuf* p, const ip6_addr_t*) {
        static_cast<Impl*>(n->state)->push_out(p);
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

    // Callbacks: record only.
    static err_t on_recv(void* arg, struct tcp_pcb*, struct pbuf* p, err_t) {
        auto* s = static_cast<Socket*>(arg);
        if (!p) return ERR_OK;  // FIN: the pcb moves to CLOSE_WAIT by itself
        if (p->tot_len > s->ring_free()) return ERR_MEM;  // lwIP holds it and offers it again
        std::size_t tail = (s->head + s->count) % s->ring.size();
        const std::size_t first = std::min<std::size_t>(p->tot_len, s->ring.size() - tail);
        pbuf_copy_partial(p, s->ring.data() + tail, static_cast<u16_t>(first), 0);
        if (first < p->tot_len)
            pbuf_copy_partial(p, s->ring.data(), static_cast<u16_t>(p->tot_len - first), static_cast<u16_t>(first));
        s->count += p->tot_len;
        pbuf_free(p);
        return ERR_OK;
    }
    static void on_err(void* arg, err_t) {
        // The pcb is already freed.
        auto* s = static_cast<Socket*>(arg);
        s->pcb = nullptr;
        s->ended = true;
    }
    static err_t on_connected(void*, struct tcp_pcb*, err_t) { return ERR_OK; }

    static void detach(struct tcp_pcb* pcb) {
        tcp_arg(pcb, nullptr);
        tcp_recv(pcb, nullptr);
        tcp_err(pcb, nullptr);
        tcp_sent(pcb, nullptr);
    }

    // Closes gracefully; lwIP finishes the connection on its own.
    static void close_pcb(Socket& s) {
        if (!s.pcb) return;
        flush_pending(s);
        detach(s.pcb);
        if (tcp_close(s.pcb) != ERR_OK) tcp_abort(s.pcb);
        s.pcb = nullptr;
        s.ended = true;
    }

    static void flush_pending(Socket& s) {
        if (!s.pcb) return;
        std::size_t done = 0;
        while (done < s.pending.size()) {
            if (tcp_sndqueuelen(s.pcb) >= TCP_SND_QUEUELEN - SEND_QUEUE_RESERVE / 2) break;
            const std::size_t n = std::min<std::size_t>({s.pending.size() - done, tcp_sndbuf(s.pcb), 0xFFFF});
            if (n == 0) break;
            if (tcp_write(s.pcb, s.pending.data() + done, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY) != ERR_OK) break;
            done += n;
        }
        s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(done));
        if (done) tcp_output(s.pcb);
    }

    static TcpState state_of(const Socket& s) { return s.pcb ? from_lwip(s.pcb->state) : TcpState::Closed; }

    static std::size_t room_of(const Socket& s) {
        const TcpState st = state_of(s);
        if (st != TcpState::Established && st != TcpState::CloseWait) return 0;
        if (!s.pending.empty()) return 0;
        if (tcp_sndqueuelen(s.pcb) >= TCP_SND_QUEUELEN - SEND_QUEUE_RESERVE) return 0;
        return std::min<std::size_t>(tcp_sndbuf(s.pcb), s.send_buffer);
    }
};

const char* state_name(TcpState state) {
    static const char* names[] = {"Closed",   "Listen",    "SynSent", "SynReceived", "Established", "FinWait1",
                                  "FinWait2", "CloseWait", "Closing", "LastAck",     "TimeWait"};
    return names[static_cast<int>(state)];
}

Interface::Interface(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Interface>> Interface::create(std::size_t mtu) {
    start_stack_once();
    auto impl = std::make_unique<Impl>();
    CoreLock lock;
    // The input function runs the packet through IP at once, on the
    // polling thread, since poll already holds the core lock.
    if (!netif_add(&impl->nif, nullptr, nullptr, nullptr, impl.get(), Impl::init_netif, ip_input))
        return make_error("could not add the network interface");
    impl->added = true;
    impl->nif.mtu = static_cast<u16_t>(mtu);
    netif_set_up(&impl->nif);
    netif_set_link_up(&impl->nif);
    return std::unique_ptr<Interface>(new Interface(std::move(impl)));
}

Interface::~Interface() {
    CoreLock lock;
    for (auto& [handle, socket] : impl_->sockets) {
        if (socket->pcb) {
            Impl::detach(socket->pcb);
            tcp_abort(socket->pcb);
            socket->pcb = nullptr;
        }
    }
    if (impl_->added) netif_remove(&impl_->nif);
}

Result<void> Interface::set_address(const IpAddress& address, std::uint8_t prefix) {
    CoreLock lock;
    ip_addr_t a = to_lwip(address);
    impl_->address = address.bytes;
    if (address.v6) {
        if (prefix > 128) return make_error("prefix too long");
        netif_ip6_addr_set(&impl_->nif, 0, ip_2_ip6(&a));
        netif_ip6_addr_set_state(&impl_->nif, 0, IP6_ADDR_VALID);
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
    CoreLock lock;
    ip_addr_t gw = to_lwip(gateway);
    netif_set_gw(&impl_->nif, ip_2_ip4(&gw));
    netif_set_default(&impl_->nif);
    return {};
}

SocketHandle Interface::add_tcp_socket(std::size_t receive_buffer, std::size_t send_buffer) {
    auto socket = std::make_unique<Socket>();
    socket->ring.resize(std::max<std::size_t>(receive_buffer, 1));
    socket->send_buffer = send_buffer;
    CoreLock lock;
    const SocketHandle h{impl_->next_handle++};
    impl_->sockets.emplace(h.value, std::move(socket));
    return h;
}

void Interface::remove_socket(SocketHandle handle) {
    CoreLock lock;
    auto it = impl_->sockets.find(handle.value);
    if (it == impl_->sockets.end()) return;
    Impl::close_pcb(*it->second);
    impl_->sockets.erase(it);
}

Result<void> Interface::connect(SocketHandle handle, const IpAddress& address, std::uint16_t port,
                                std::uint16_t local_port) {
    CoreLock lock;
    Socket* s = impl_->find(handle);
    if (!s) return make_error("no such socket");
    if (s->pcb || s->ended) return make_error("socket is not closed");
    if (port == 0 || local_port == 0) return make_error("port 0");
    ip_addr_t remote = to_lwip(address);
    if (ip_addr_isany(&remote) || ip_addr_ismulticast(&remote) ||
        (!address.v6 && ip4_addr_isbroadcast(ip_2_ip4(&remote), &impl_->nif)))
        return make_error("unusable address");
    if ((address.v6 && !impl_->has_v6) || (!address.v6 && !impl_->has_v4)) return make_error("no source address");

    struct tcp_pcb* pcb = tcp_new_ip_type(address.v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
    if (!pcb) return make_error("out of memory");
    tcp_arg(pcb, s);
    tcp_recv(pcb, Impl::on_recv);
    tcp_err(pcb, Impl::on_err);
    tcp_nagle_disable(pcb);
    tcp_bind_netif(pcb, &impl_->nif);
    err_t e = tcp_bind(pcb, address.v6 ? IP6_ADDR_ANY : IP4_ADDR_ANY, local_port);
    if (e == ERR_OK) e = tcp_connect(pcb, &remote, port, Impl::on_connected);
    if (e != ERR_OK) {
        Impl::detach(pcb);
        tcp_abort(pcb);
        return make_error(err_text(e));
    }
    s->pcb = pcb;
    return {};
}

TcpState Interface::state(SocketHandle handle) const {
    CoreLock lock;
    const Socket* s = impl_->find(handle);
    return s ? Impl::state_of(*s) : TcpState::Closed;
}

bool Interface::can_send(SocketHandle handle) const { return send_room(handle) > 0; }

std::size_t Interface::send_room(SocketHandle handle) const {
    CoreLock lock;
    const Socket* s = impl_->find(handle);
    return s ? Impl::room_of(*s) : 0;
}

void Interface::enqueue(SocketHandle handle, std::span<const std::uint8_t> bytes) {
    CoreLock lock;
    Socket* s = impl_->find(handle);
    if (!s || !s->pcb || bytes.empty()) return;
    s->pending.insert(s->pending.end(), bytes.begin(), bytes.end());
    Impl::flush_pending(*s);
}

bool Interface::has_received(SocketHandle handle) const {
    CoreLock lock;
    const Socket* s = impl_->find(handle);
    return s && s->count > 0;
}

std::span<const std::uint8_t> Interface::peek_received(SocketHandle handle) const {
    CoreLock lock;
    const Socket* s = impl_->find(handle);
    if (!s || s->count == 0) return {};
    // lwIP only writes behind the unread bytes, never over them.
    const std::size_t run = std::min(s->count, s->ring.size() - s->head);
    return {s->ring.data() + s->head, run};
}

void Interface::discard_received(SocketHandle handle, std::size_t count) {
    CoreLock lock;
    Socket* s = impl_->find(handle);
    if (!s) return;
    count = std::min(count, s->count);
    s->head = (s->head + count) % s->ring.size();
    s->count -= count;
    if (s->count == 0) s->head = 0;
    if (!s->pcb) return;
    // The window follows what the client has taken.
    for (std::size_t left = count; left > 0;) {
        const auto n = static_cast<u16_t>(std::min<std::size_t>(left, 0xFFFF));
        tcp_recved(s->pcb, n);
        left -= n;
    }
    if (s->pcb && s->pcb->refused_data) tcp_process_refused_data(s->pcb);
}

void Interface::close(SocketHandle handle) {
    CoreLock lock;
    if (Socket* s = impl_->find(handle)) Impl::close_pcb(*s);
}

void Interface::poll(std::uint64_t, std::deque<Packet>& rx_queue, std::deque<Packet>& tx_queue) {
    {
        CoreLock lock;
        while (!rx_queue.empty()) {
            Packet packet = std::move(rx_queue.front());
            rx_queue.pop_front();
            if (!impl_->wanted(packet) || packet.size() > 0xFFFF) continue;
            struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
            if (!p) continue;
            pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
            impl_->nif.input(p, &impl_->nif);  // IP input takes the pbuf in every case
        }
        for (auto& [handle, socket] : impl_->sockets)
            if (socket->pcb && !socket->pending.empty()) Impl::flush_pending(*socket);
    }
    std::lock_guard lock(impl_->out_mutex);
    while (!impl_->out.empty()) {
        tx_queue.push_back(std::move(impl_->out.front()));
        impl_->out.pop_front();
    }
}

}  // namespace vespra::vpn::stack

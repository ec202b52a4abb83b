#include "vpn/socks5_server/socks5_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging.hpp"
#include "common/panic.hpp"
#include "vpn/device/tunnel_device.hpp"
#include "vpn/device/wg_device.hpp"
#include "vpn/socks5_server/client_session.hpp"
#include "vpn/stack/pacer.hpp"
#include "vpn/stack/stack.hpp"

namespace vespra::vpn::socks5_server {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Completion of the tasks the whole server stands on (the device's
// receiving and sending, the timers): one that an exception ended would
// leave the worker up but deaf, so it is reported and the worker ends, as
// the main flow's fatal-error hook does. A client's task reports with
// SessionEnded and ends alone.
struct EndWorkerOnPanic {
    void operator()(std::exception_ptr error) const {
        if (!error) return;
        report_panic(error);
        std::_Exit(PANIC_EXIT_STATUS);
    }
};

// Completion of a client's session: an escaped exception is reported and
// ends that session alone; a client let go for a reason other than its own
// closing is a debug line.
struct SessionEnded {
    std::shared_ptr<spdlog::logger> log;
    void operator()(std::exception_ptr error, const Result<void, SessionError>& result) const {
        if (error) {
            report_panic(error);
            return;
        }
        if (!result && result.error().kind != SessionError::Kind::client_closed)
            log->debug("{}", result.error().display());
    }
};

VpnResult<tcp::acceptor> bind_listener(const asio::any_io_executor& ex, std::uint16_t port) {
    tcp::resolver resolver(ex);
    boost::system::error_code ec;
    const auto results =
        resolver.resolve("127.0.0.1", std::to_string(port), tcp::resolver::numeric_host | tcp::resolver::numeric_service, ec);
    if (ec) return VpnError::connection("Failed to bind SOCKS5 listener: " + ec.message());
    std::string last = "could not resolve to any address";
    for (const auto& entry : results) {
        tcp::acceptor acceptor(ex);
        acceptor.open(entry.endpoint().protocol(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(entry.endpoint(), ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) return acceptor;
        last = ec.message();
    }
    return VpnError::connection("Failed to bind SOCKS5 listener: " + last);
}

// Larger socket buffers on the tunnel's UDP socket: a window of several
// MiB arrives in bursts. Root may exceed the system's limits.
void enlarge_udp_buffers(asio::ip::udp::socket& socket) {
    const int size = 8 * 1024 * 1024;
    const int fd = socket.native_handle();
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// The serving loop: the tunnel's datagrams, the stack's timers, and the
// listener, whose clients each get a session of their own (client_session),
// all on one thread. Each task holds the server, so it lives while any runs.
class Server final : public SessionHost, public std::enable_shared_from_this<Server> {
public:
    Server(asio::any_io_executor ex, WgDevice device, std::unique_ptr<stack::Interface> iface, tcp::acceptor acceptor,
           SessionSettings settings)
        : ex_(std::move(ex)),
          device_(std::move(device)),
          iface_(std::move(iface)),
          acceptor_(std::move(acceptor)),
          settings_(settings),
          random_(std::random_device{}()) {
        iface_->set_output_ready([this] { schedule_flush(); });
        iface_->set_output_limit(OUTPUT_LIMIT, [this] { return device_.tx_queue.size() + stack_out_.size(); });
        // Every stall of a connection on its retransmission timer, timed
        // (the log line's time stamp is when the timer fired).
        iface_->set_timeout_observer([log = log_](const stack::Interface::RetransmissionTimeout& t) {
            log->debug("Retransmission timeout on the tunnel connection from port {} to port {}{}: stalled {} ms, "
                       "retransmission {} in a row, next timeout {} ms",
                       t.local_port, t.remote_port, t.connecting ? " (connecting)" : "", t.stalled_us / 1000,
                       t.retransmissions, t.next_timeout_ms);
        });
    }

    stack::Interface& stack() override { return *iface_; }
    void send_soon() override { schedule_flush(); }
    std::uint16_t draw_local_port() override { return static_cast<std::uint16_t>(10000 + port_draw_(random_) % 50000); }
    std::span<std::uint8_t> scratch() override { return scratch_; }

    // Accepts clients and hands each to its session.
    asio::awaitable<void> serve() {
        auto self = shared_from_this();
        asio::co_spawn(ex_, receive_loop(self), EndWorkerOnPanic{});
        asio::co_spawn(ex_, timer_loop(self), EndWorkerOnPanic{});
        for (;;) {
            auto [ec, client] = co_await acceptor_.async_accept(nothrow);
            if (ec) {
                // Out of descriptors, for one: wait a little rather than spin.
                log_->debug("SOCKS5 accept failed: {}", ec.message());
                asio::steady_timer pause(ex_, 10ms);
                co_await pause.async_wait(nothrow);
                continue;
            }
            asio::co_spawn(ex_, serve_client(std::move(client), self, settings_), SessionEnded{log_});
        }
    }

private:
    // One pass of the device: packets in, the stack's answers out. The
    // datagrams leave in small bursts a short time apart: a window's worth
    // sent at once overflows the receive buffer of a peer (or a router
    // queue) on the way, and every loss costs the sender a round trip and
    // part of its window.
    void flush() {
        iface_->poll(device_.rx_queue, stack_out_);
        while (!stack_out_.empty()) {
            // Of a run of acknowledgements for one batch of the peer's data,
            // one in ACK_THINNING + 1 goes: each one costs an encryption here
            // and a decryption at the peer, and a later one says it all.
            if (stack_out_.size() > 1 && thinned_ < ACK_THINNING &&
                stack::acknowledgement_supersedes(stack_out_[1], stack_out_[0])) {
                ++thinned_;
                stack_out_.pop_front();
                continue;
            }
            thinned_ = 0;
            auto& lane = stack_out_.front().size() <= URGENT_PACKET_SIZE ? device_.tx_urgent : device_.tx_queue;
            lane.push_back(std::move(stack_out_.front()));
            stack_out_.pop_front();
        }
        if (flush_waiting_ || pacing_) return;  // sent when due
        const std::size_t allowed =
            pacer_.allowance(stack::Interface::now_us(), iface_->pacing_rate(), iface_->congestion_events());
        const std::size_t queued = device_.tx_queue.size();
        const bool all_sent = device_.flush_tx_queue(allowed);
        pacer_.sent(queued - device_.tx_queue.size());
        iface_->resume_output();
        if (!all_sent) {
            flush_waiting_ = true;
            asio::co_spawn(ex_, wait_writable(), EndWorkerOnPanic{});
        } else if (device_.has_unsent()) {
            pacing_ = true;
            // Until a burst's worth is due again.
            pacing_timer_.expires_after(std::chrono::microseconds(pacer_.wait_us()));
            pacing_timer_.async_wait([this](boost::system::error_code) {
                pacing_ = false;
                flush();
            });
        }
    }

    // Sends once the code that asked has run to its next wait, so that the
    // stack's packets of one burst leave together.
    void schedule_flush() {
        if (flush_posted_) return;
        flush_posted_ = true;
        asio::post(ex_, [this] {
            flush_posted_ = false;
            flush();
        });
    }

    asio::awaitable<void> wait_writable() {
        co_await device_.socket->async_wait(asio::ip::udp::socket::wait_write, nothrow);
        flush_waiting_ = false;
        flush();
    }

    // Datagrams from the peer, read until the socket is empty before each
    // wait (its readiness is reported once per arrival).
    asio::awaitable<void> receive_loop(std::shared_ptr<Server>) {
        for (;;) {
            bool more = true;
            for (int round = 0; round < 4 && more; ++round) {
                more = device_.pump_wg_to_rx(4);
                flush();
            }
            if (more) {
                // Let clients run, then read on.
                co_await asio::post(ex_, asio::use_awaitable);
                continue;
            }
            auto [ec] = co_await device_.socket->async_wait(asio::ip::udp::socket::wait_read, nothrow);
            if (ec) {
                asio::steady_timer pause(ex_, 10ms);
                co_await pause.async_wait(nothrow);
            }
        }
    }

    // The stack's timers (retransmissions, delayed ACKs, DNS retries) and
    // the engine's (keepalives, rekeying), each when due.
    asio::awaitable<void> timer_loop(std::shared_ptr<Server>) {
        asio::steady_timer timer(ex_);
        auto engine_due = std::chrono::steady_clock::now();
        for (;;) {
            const auto stack_wait = std::chrono::milliseconds(std::min<std::uint32_t>(iface_->run_timers(), 100));
            auto now = std::chrono::steady_clock::now();
            if (now >= engine_due) {
                device_.tick_timers();
                engine_due = now + ENGINE_TIMER_INTERVAL;
            }
            flush();
            timer.expires_at(std::min(now + stack_wait, engine_due));
            co_await timer.async_wait(nothrow);
        }
    }

    asio::any_io_executor ex_;
    WgDevice device_;
    std::unique_ptr<stack::Interface> iface_;
    tcp::acceptor acceptor_;
    SessionSettings settings_;
    std::mt19937 random_;
    std::uniform_int_distribution<unsigned> port_draw_{0, 0xFFFF};
    bool flush_posted_ = false;
    bool flush_waiting_ = false;
    bool pacing_ = false;
    std::size_t thinned_ = 0;  // acknowledgements left out in a row
    stack::Pacer pacer_{stack::Interface::now_us()};
    std::deque<stack::Packet> stack_out_;
    asio::steady_timer pacing_timer_{ex_};
    // Client reads land here and are copied into the stack at once, so
    // one buffer serves every session of this thread.
    std::vector<std::uint8_t> scratch_ = std::vector<std::uint8_t>(RELAY_READ_SIZE);
    std::shared_ptr<spdlog::logger> log_ = log::get(log::VPN_SOCKS);
};

}  // namespace

asio::awaitable<VpnResult<void>> WireGuardSocks5Server::run() && { return run_server(std::move(*this)); }

asio::awaitable<VpnResult<void>> run_server(WireGuardSocks5Server server) {
    auto log = log::get(log::VPN_SOCKS);
    const auto ex = co_await asio::this_coro::executor;

    auto endpoint = resolve_endpoint(ex, server.config.endpoint);
    if (!endpoint) co_return endpoint.error();
    auto tunnel = create_tunnel(server.config);
    if (!tunnel) co_return tunnel.error();
    auto socket = open_udp_socket(ex, endpoint->protocol());
    if (!socket) co_return socket.error();
    auto handshake = co_await do_handshake(**tunnel, *socket, *endpoint);
    if (!handshake) co_return handshake.error();
    if (auto nb = set_non_blocking(*socket); !nb) co_return nb.error();
    enlarge_udp_buffers(*socket);
    log->info("[vpn-worker] WireGuard handshake completed");

    auto cidr = parse_cidr_address(server.config.address);
    if (!cidr) co_return cidr.error();

    WgDevice device;
    device.endpoint = *endpoint;
    device.follow_endpoint_name(server.config.endpoint);
    device.tunnel = std::make_shared<SharedTunnel>(std::move(*tunnel));
    device.socket = std::make_shared<asio::ip::udp::socket>(std::move(*socket));

    auto iface = stack::Interface::create(WgDevice::MTU);
    if (!iface) co_return VpnError::tunnel("Failed to create the network interface: " + iface.error().message);
    if (auto set = (*iface)->set_address(to_stack(cidr->address), cidr->prefix); !set)
        co_return VpnError::tunnel("Failed to set the interface address: " + set.error().message);
    if (cidr->address.is_v4()) {
        auto gateway = cidr->address.to_v4().to_bytes();
        gateway[3] = 1;
        if (auto route = (*iface)->add_default_ipv4_route(to_stack(asio::ip::address_v4(gateway))); !route)
            co_return VpnError::tunnel("Failed to add default route: " + route.error().message);
    }
    // Names go to the tunnel's own name servers when it has them, so that
    // the sites visited are not announced to the local network.
    const auto dns = server.config.dns ? socks5::parse_dns_servers(*server.config.dns, stack::MAX_DNS_SERVERS)
                                       : std::vector<asio::ip::address>{};
    if (!dns.empty()) {
        std::vector<stack::IpAddress> servers;
        for (const auto& a : dns) servers.push_back(to_stack(a));
        if (auto set = (*iface)->set_dns_servers(servers); !set)
            co_return VpnError::tunnel("Failed to set the name servers: " + set.error().message);
        log->info("[vpn-worker] Names are resolved through the tunnel ({} name servers)", dns.size());
    }

    auto acceptor = bind_listener(ex, server.port);
    if (!acceptor) co_return acceptor.error();
    boost::system::error_code ec;
    const auto local = acceptor->local_endpoint(ec);
    if (ec) co_return VpnError::connection("Failed to get local addr: " + ec.message());

    if (server.on_listening) server.on_listening(local.port());
    log->info("[vpn-worker] SOCKS5 server listening on 127.0.0.1:{}", local.port());

    auto loop = std::make_shared<Server>(
        ex, std::move(device), std::move(*iface), std::move(*acceptor),
        SessionSettings{.listener_port = local.port(), .tunnel_dns = !dns.empty(),
                        .negotiation_limit = server.negotiation_limit});
    co_await loop->serve();
    co_return VpnResult<void>{};
}

}  // namespace vespra::vpn::socks5_server

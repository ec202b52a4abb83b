#include "vpn/socks5_server/socks5_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/logging.hpp"
#include "common/panic.hpp"
#include "vpn/device/tunnel_device.hpp"
#include "vpn/device/wg_device.hpp"
#include "vpn/stack/stack.hpp"

namespace vespra::vpn::socks5_server {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

stack::IpAddress to_stack(const asio::ip::address& a) {
    stack::IpAddress out;
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), out.bytes.begin());
    } else {
        out.v6 = true;
        out.bytes = a.to_v6().to_bytes();
    }
    return out;
}

asio::ip::address from_stack(const stack::IpAddress& a) {
    if (a.v6) return asio::ip::address_v6(a.bytes);
    return asio::ip::address_v4({a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]});
}

// Completion of the tasks the whole server stands on (the device's
// receiving and sending, the timers): one that an exception ended would
// leave the worker up but deaf, so it is reported and the worker ends, as
// the main flow's fatal-error hook does. A client's task reports with
// ReportPanics and ends alone.
struct EndWorkerOnPanic {
    void operator()(std::exception_ptr error) const {
        if (!error) return;
        report_panic(error);
        std::_Exit(PANIC_EXIT_STATUS);
    }
};

bool would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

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

// Wakes the coroutines of one connection when its stack socket reports
// something. Its timer never expires; cancelling it ends the waits.
class Signal {
public:
    explicit Signal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
    void notify() { timer_.cancel(); }
    asio::awaitable<void> wait() { co_await timer_.async_wait(nothrow); }

private:
    asio::steady_timer timer_;
};

// The serving loop: the tunnel's datagrams, the stack's timers, and one
// coroutine per client, all on one thread.
class Server {
public:
    Server(asio::any_io_executor ex, WgDevice device, std::unique_ptr<stack::Interface> iface, tcp::acceptor acceptor,
           std::uint16_t listener_port, bool tunnel_dns, std::chrono::milliseconds negotiation_limit)
        : ex_(std::move(ex)),
          device_(std::move(device)),
          iface_(std::move(iface)),
          acceptor_(std::move(acceptor)),
          listener_port_(listener_port),
          tunnel_dns_(tunnel_dns),
          negotiation_limit_(negotiation_limit),
          random_(std::random_device{}()) {
        iface_->set_output_ready([this] { schedule_flush(); });
    }

    asio::awaitable<void> serve() {
        asio::co_spawn(ex_, receive_loop(), EndWorkerOnPanic{});
        asio::co_spawn(ex_, timer_loop(), EndWorkerOnPanic{});
        for (;;) {
            auto [ec, client] = co_await acceptor_.async_accept(nothrow);
            if (ec) {
                // Out of descriptors, for one: wait a little rather than spin.
                log_->debug("SOCKS5 accept failed: {}", ec.message());
                asio::steady_timer pause(ex_, 10ms);
                co_await pause.async_wait(nothrow);
                continue;
            }
            asio::co_spawn(ex_, serve_client(std::move(client)), ReportPanics{});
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
            auto& lane = stack_out_.front().size() <= URGENT_PACKET_SIZE ? device_.tx_urgent : device_.tx_queue;
            lane.push_back(std::move(stack_out_.front()));
            stack_out_.pop_front();
        }
        if (flush_waiting_ || pacing_) return;  // sent when due
        const std::size_t allowed = pacing_allowance();
        const std::size_t queued = device_.tx_queue.size();
        const bool all_sent = device_.flush_tx_queue(allowed);
        pacing_tokens_ -= static_cast<double>(queued - device_.tx_queue.size());
        if (!all_sent) {
            flush_waiting_ = true;
            asio::co_spawn(ex_, wait_writable(), EndWorkerOnPanic{});
        } else if (device_.has_unsent()) {
            pacing_ = true;
            // Until a burst's worth is due again.
            const double missing = std::max(0.0, static_cast<double>(PACING_BURST) - pacing_tokens_);
            pacing_timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(missing / pacing_rate_)));
            pacing_timer_.async_wait([this](boost::system::error_code) {
                pacing_ = false;
                flush();
            });
        }
    }

    // Bulk datagrams that may leave now: the pacing rate's share of the
    // time since the last look, up to PACING_MAX_BURST.
    std::size_t pacing_allowance() {
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(now - paced_at_).count();
        paced_at_ = now;
        const std::uint64_t losses = iface_->congestion_events();
        if (const double modelled = iface_->pacing_rate(); modelled > 0) {
            losses_seen_ = losses;
            pacing_rate_ = std::clamp(modelled / PACED_SEGMENT_BYTES, PACING_MIN_RATE, max_pacing_rate());
        } else if (losses != losses_seen_) {
            losses_seen_ = losses;
            if (now - last_cut_ >= PACING_CUT_SPACING) {
                pacing_rate_ = std::max(PACING_MIN_RATE, pacing_rate_ * 0.7);
                last_cut_ = now;
            }
        } else {
            pacing_rate_ = std::min(max_pacing_rate(), pacing_rate_ + elapsed * PACING_RATE_GROWTH);
        }
        pacing_tokens_ = std::min(static_cast<double>(PACING_MAX_BURST), pacing_tokens_ + elapsed * pacing_rate_);
        return static_cast<std::size_t>(pacing_tokens_);
    }

    static double max_pacing_rate() {
        return static_cast<double>(PACING_BURST) / std::chrono::duration<double>(PACING_GAP).count();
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
    asio::awaitable<void> receive_loop() {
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
    asio::awaitable<void> timer_loop() {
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

    // What a client connection holds; the stack socket goes with it.
    struct Client {
        tcp::socket stream;
        Signal signal;
        stack::Interface& iface;
        std::optional<stack::SocketHandle> handle;
        std::optional<std::uint64_t> lookup;
        bool dead = false;  // one side failed: both pumps stop

        Client(tcp::socket s, stack::Interface& i) : stream(std::move(s)), signal(stream.get_executor()), iface(i) {}
        ~Client() {
            if (lookup) iface.cancel_lookup(*lookup);
            if (handle) iface.remove_socket(*handle);
        }
        void kill() {
            dead = true;
            signal.notify();
            boost::system::error_code ignored;
            stream.cancel(ignored);
        }
    };

    asio::awaitable<void> serve_client(tcp::socket socket) {
        boost::system::error_code ec;
        socket.non_blocking(true, ec);
        if (ec) co_return;
        socket.set_option(tcp::no_delay(true), ec);
        Client c(std::move(socket), *iface_);
        std::vector<std::uint8_t> buffer;
        auto target = co_await negotiate(c, buffer);
        if (!target) co_return;
        if (!co_await connect(c, *target)) co_return;
        co_await (pump_to_tunnel(c, std::move(buffer)) && pump_to_client(c));
        boost::system::error_code ignored;
        c.stream.close(ignored);
    }

    // Reads more negotiation bytes; false when the client is gone or its
    // time to negotiate ran out.
    asio::awaitable<bool> read_more(Client& c, std::vector<std::uint8_t>& buffer,
                                    std::chrono::steady_clock::time_point deadline) {
        std::array<std::uint8_t, NEGOTIATION_READ_SIZE> chunk;
        asio::steady_timer limit(ex_, deadline);
        auto raced = co_await (c.stream.async_read_some(asio::buffer(chunk), nothrow) || limit.async_wait(nothrow));
        if (raced.index() == 1) {
            log_->debug("SOCKS5 client closed: no complete request within {} ms", negotiation_limit_.count());
            co_return false;
        }
        auto [ec, n] = std::get<0>(raced);
        if (ec || n == 0) co_return false;
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        co_return true;
    }

    static asio::awaitable<bool> reply(Client& c, std::span<const std::uint8_t> bytes) {
        auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(bytes.data(), bytes.size()), nothrow);
        co_return !ec;
    }

    // Method selection and the request; the target, or none when the
    // client is closed (with a reply where one is due).
    asio::awaitable<std::optional<tcp::endpoint>> negotiate(Client& c, std::vector<std::uint8_t>& buffer) {
        const auto deadline = std::chrono::steady_clock::now() + negotiation_limit_;
        for (;;) {
            const auto greeting = socks5::parse_greeting(buffer);
            if (std::holds_alternative<socks5::Reject>(greeting)) co_return std::nullopt;
            if (std::holds_alternative<socks5::Greeting>(greeting)) {
                if (!co_await reply(c, socks5::METHOD_REPLY)) co_return std::nullopt;
                const auto length = std::get<socks5::Greeting>(greeting).length;
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
                break;
            }
            if (!co_await read_more(c, buffer, deadline)) co_return std::nullopt;
        }
        for (;;) {
            const auto parsed = socks5::parse_request(buffer);
            if (std::holds_alternative<socks5::Reject>(parsed)) co_return std::nullopt;
            if (std::holds_alternative<socks5::Request>(parsed)) {
                const auto request = std::get<socks5::Request>(parsed);
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(request.length));
                if (!request.is_domain) co_return tcp::endpoint(request.address, request.port);
                auto address = co_await resolve(c, request.host);
                if (!address) {
                    co_await reply(c, socks5::HOST_UNREACHABLE_REPLY);
                    co_return std::nullopt;
                }
                co_return tcp::endpoint(*address, request.port);
            }
            if (!co_await read_more(c, buffer, deadline)) co_return std::nullopt;
        }
    }

    // Through the tunnel's name servers when the configuration has them;
    // otherwise the host's resolver, off this loop.
    asio::awaitable<std::optional<asio::ip::address>> resolve(Client& c, const std::string& host) {
        if (host.find('\0') != std::string::npos) co_return std::nullopt;  // would cut the name short
        if (!tunnel_dns_) {
            tcp::resolver resolver(ex_);
            // No "address configured" flag: a tunnel's names may resolve to
            // addresses of no local interface.
            auto [ec, results] = co_await resolver.async_resolve(host, "0", tcp::resolver::flags(), nothrow);
            if (ec || results.empty()) {
                log_->debug("Could not resolve {}: {}", host, ec ? ec.message() : "no addresses");
                co_return std::nullopt;
            }
            co_return results.begin()->endpoint().address();
        }
        std::optional<stack::IpAddress> answer;
        bool answered = false;
        c.lookup = iface_->resolve(host, [&answer, &answered, &c](std::optional<stack::IpAddress> a) {
            answer = a;
            answered = true;
            c.signal.notify();
        });
        while (!answered) co_await c.signal.wait();
        c.lookup.reset();
        schedule_flush();
        if (!answer) {
            log_->debug("Could not resolve {} through the tunnel", host);
            co_return std::nullopt;
        }
        co_return from_stack(*answer);
    }

    // Connects through the stack and answers the client; false when the
    // connection is over.
    asio::awaitable<bool> connect(Client& c, const tcp::endpoint& target) {
        c.handle = iface_->add_tcp_socket([&c] {
            c.signal.notify();
            if (c.iface.failed(*c.handle)) {
                // The far side is gone: wake a pump waiting on the client.
                boost::system::error_code ignored;
                c.stream.cancel(ignored);
            }
        });
        // A drawn local port may be taken by another connection: draw again.
        Result<void, stack::Interface::ConnectError> connected =
            stack::Interface::ConnectError{stack::Interface::ConnectError::Kind::refused, "no attempt"};
        for (int attempt = 0; attempt < LOCAL_PORT_DRAWS; ++attempt) {
            const auto local_port = static_cast<std::uint16_t>(10000 + port_draw_(random_) % 50000);
            connected = iface_->connect(*c.handle, to_stack(target.address()), target.port(), local_port);
            if (connected || connected.error().kind != stack::Interface::ConnectError::Kind::local_port_taken) break;
        }
        if (!connected) {
            log_->debug("Stack refused to connect to {}: {}", target.address().to_string(), connected.error().message);
            co_await reply(c, socks5::CONNECTION_REFUSED_REPLY);
            co_return false;
        }
        schedule_flush();
        for (;;) {
            const auto state = iface_->state(*c.handle);
            if (state == stack::TcpState::Established || state == stack::TcpState::CloseWait) break;
            if (state == stack::TcpState::Closed || state == stack::TcpState::TimeWait) {
                co_await reply(c, socks5::CONNECTION_REFUSED_REPLY);
                co_return false;
            }
            // The stack's own retransmissions decide; there is no time limit here.
            co_await c.signal.wait();
        }
        co_return co_await reply(c, socks5::success_reply(listener_port_));
    }

    // After a client read or write that did not move bytes: waits until the
    // client is ready again when it would have blocked; false (and both
    // pumps stopped) when the client failed.
    static asio::awaitable<bool> wait_ready(Client& c, const boost::system::error_code& ec,
                                            tcp::socket::wait_type direction) {
        if (would_block(ec)) {
            auto [wec] = co_await c.stream.async_wait(direction, nothrow);
            if (!wec || wec == asio::error::operation_aborted) co_return true;
        }
        c.kill();
        co_return false;
    }

    // Client to tunnel. Bytes that came with the request go first. The
    // client is read only as far as the stack has room, so a slow tunnel
    // slows the client; its end of stream becomes a FIN into the tunnel.
    asio::awaitable<void> pump_to_tunnel(Client& c, std::vector<std::uint8_t> held) {
        const auto h = *c.handle;
        std::size_t held_from = 0;
        for (;;) {
            if (c.dead || iface_->failed(h)) co_return;
            const std::size_t room = iface_->send_room(h);
            if (held_from < held.size()) {
                if (room > 0) {
                    held_from += iface_->enqueue(h, std::span(held).subspan(held_from));
                    continue;
                }
            } else if (room > 0) {
                const std::size_t want = std::min(room, scratch_.size());
                boost::system::error_code ec;
                const std::size_t n = c.stream.read_some(asio::buffer(scratch_.data(), want), ec);
                if (n > 0) {
                    const std::size_t taken = iface_->enqueue(h, std::span(scratch_.data(), n));
                    if (taken < n) {  // the stack's queue filled up: keep the rest
                        held.assign(scratch_.begin() + static_cast<std::ptrdiff_t>(taken),
                                    scratch_.begin() + static_cast<std::ptrdiff_t>(n));
                        held_from = 0;
                    }
                    continue;
                }
                if (ec == asio::error::eof) {
                    iface_->shutdown_send(h);
                    co_return;
                }
                if (!co_await wait_ready(c, ec, tcp::socket::wait_read)) co_return;
                continue;
            }
            const auto state = iface_->state(h);
            if (state != stack::TcpState::Established && state != stack::TcpState::CloseWait &&
                state != stack::TcpState::SynSent && state != stack::TcpState::SynReceived)
                co_return;  // the tunnel side can take no more
            co_await c.signal.wait();
        }
    }

    // Tunnel to client. Received bytes stay in the stack until the client
    // has taken them, and only then open the window; the peer's FIN, once
    // everything before it is delivered, ends the client's receiving side.
    asio::awaitable<void> pump_to_client(Client& c) {
        const auto h = *c.handle;
        std::array<std::span<const std::uint8_t>, 64> runs;
        std::array<asio::const_buffer, 64> buffers;
        for (;;) {
            if (c.dead) co_return;
            const std::size_t count = iface_->peek_received(h, runs);
            if (count > 0) {
                for (std::size_t i = 0; i < count; ++i) buffers[i] = asio::buffer(runs[i].data(), runs[i].size());
                boost::system::error_code ec;
                const std::size_t n = c.stream.write_some(std::span(buffers.data(), count), ec);
                if (n > 0) {
                    iface_->discard_received(h, n);
                    continue;
                }
                if (!co_await wait_ready(c, ec, tcp::socket::wait_write)) co_return;
                continue;
            }
            if (iface_->peer_finished(h)) {
                boost::system::error_code ignored;
                c.stream.shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
            if (iface_->failed(h)) {
                c.kill();
                co_return;
            }
            if (iface_->state(h) == stack::TcpState::Closed) co_return;
            co_await c.signal.wait();
        }
    }

    asio::any_io_executor ex_;
    WgDevice device_;
    std::unique_ptr<stack::Interface> iface_;
    tcp::acceptor acceptor_;
    std::uint16_t listener_port_;
    bool tunnel_dns_;
    std::chrono::milliseconds negotiation_limit_;
    std::mt19937 random_;
    std::uniform_int_distribution<unsigned> port_draw_{0, 0xFFFF};
    bool flush_posted_ = false;
    bool flush_waiting_ = false;
    bool pacing_ = false;
    double pacing_tokens_ = static_cast<double>(PACING_MAX_BURST);
    std::chrono::steady_clock::time_point paced_at_ = std::chrono::steady_clock::now();
    double pacing_rate_ = max_pacing_rate();  // datagrams a second
    std::uint64_t losses_seen_ = 0;
    std::chrono::steady_clock::time_point last_cut_{};
    std::deque<stack::Packet> stack_out_;
    asio::steady_timer pacing_timer_{ex_};
    // Client reads land here and are copied into the stack at once, so
    // one buffer serves every connection of this thread.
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

    Server loop(ex, std::move(device), std::move(*iface), std::move(*acceptor), local.port(), !dns.empty(),
                server.negotiation_limit);
    co_await loop.serve();
    co_return VpnResult<void>{};
}

}  // namespace vespra::vpn::socks5_server

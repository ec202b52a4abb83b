#include "vpn/socks5_server/socks5_server.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/debug_text.hpp"
#include "common/logging.hpp"
#include "vpn/device/tunnel_device.hpp"
#include "vpn/device/wg_device.hpp"
#include "vpn/socks5_server/stack.hpp"
#include "vpn_worker_storage/vpn_worker_storage.hpp"

namespace vespra::vpn::socks5_server {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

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

std::uint64_t wall_clock_micros() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// One accepted client.
struct Connection {
    tcp::socket stream;
    std::vector<std::uint8_t> buffer;  // negotiation bytes not consumed yet
    std::optional<tcp::endpoint> target;
    stack::SocketHandle handle;
    bool connected = false;
    bool connecting = false;
    bool greeted = false;
    bool client_write_shut = false;  // the tunnel side ended and the client was told
};

// Reports the listening address into the worker's record.
void write_back(const std::string& worker_id, const std::optional<std::string>& config_path, std::uint16_t port) {
    auto log = log::get(log::VPN_SOCKS);
    std::optional<vpn_worker_storage::VpnWorkerConfig> record;
    if (config_path) record = vpn_worker_storage::get_vpn_worker_config_from_path(*config_path);
    if (!record) record = vpn_worker_storage::get_vpn_worker_config(worker_id);
    if (!record) {
        log->error("[vpn-worker] Could not load worker config for write-back (id={}, path={})", worker_id,
                   debug_optional(config_path));
        return;
    }
    record->local_port = port;
    record->local_url = "socks5://127.0.0.1:" + std::to_string(port);
    const auto saved = config_path ? vpn_worker_storage::save_vpn_worker_config_to_path(*record, *config_path)
                                   : vpn_worker_storage::save_vpn_worker_config(*record);
    if (!saved)
        log->error("[vpn-worker] Failed to write back local_url to config: {} (path={})", saved.error().message,
                   debug_optional(config_path));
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
        if (!ec) acceptor.non_blocking(true, ec);
        if (!ec) return acceptor;
        last = ec.message();
    }
    return VpnError::connection("Failed to bind SOCKS5 listener: " + last);
}

// The serving loop's state and its per-connection steps.
class Server {
public:
    Server(asio::any_io_executor ex, WgDevice device, std::unique_ptr<stack::Interface> iface, tcp::acceptor acceptor,
           std::uint16_t listener_port)
        : ex_(std::move(ex)),
          device_(std::move(device)),
          iface_(std::move(iface)),
          acceptor_(std::move(acceptor)),
          listener_port_(listener_port),
          random_(std::random_device{}()) {}

    asio::awaitable<void> serve() {
        asio::steady_timer timer(ex_);
        for (;;) {
            co_await accept_one();
            device_.pump_wg_to_rx();
            iface_->poll(wall_clock_micros(), device_.rx_queue, device_.tx_queue);
            device_.flush_tx_queue();
            for (std::size_t i = 0; i < connections_.size(); ++i)
                if (!step(connections_[i])) remove_.push_back(i);
            remove_connections();
            if (++pass_counter_ % TIMER_PASSES == 0) device_.tick_timers();
            timer.expires_after(1ms);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

private:
    // Waits at most 1 ms for one new client.
    asio::awaitable<void> accept_one() {
        tcp::socket client(ex_);
        boost::system::error_code ec;
        acceptor_.accept(client, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            asio::steady_timer wait(ex_, 1ms);
            co_await (acceptor_.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                      wait.async_wait(asio::as_tuple(asio::use_awaitable)));
            acceptor_.accept(client, ec);
        }
        if (ec) co_return;  // nothing waiting, or a failed accept
        client.non_blocking(true, ec);
        if (ec) co_return;
        const auto handle = iface_->add_tcp_socket(STACK_BUFFER_SIZE, STACK_BUFFER_SIZE);
        connections_.push_back(Connection{std::move(client), {}, std::nullopt, handle});
        log_->debug("SOCKS5 client accepted ({} open)", connections_.size());
    }

    void remove_connections() {
        std::sort(remove_.begin(), remove_.end());
        remove_.erase(std::unique(remove_.begin(), remove_.end()), remove_.end());
        for (auto it = remove_.rbegin(); it != remove_.rend(); ++it) {
            Connection c = std::move(connections_[*it]);
            connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(*it));
            iface_->remove_socket(c.handle);
            boost::system::error_code ignored;
            c.stream.close(ignored);
        }
        remove_.clear();
    }

    // One write attempt; the result of a reply write is not checked.
    static std::size_t write_once(tcp::socket& s, std::span<const std::uint8_t> bytes, boost::system::error_code& ec) {
        return s.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    }
    static void reply(tcp::socket& s, std::span<const std::uint8_t> bytes) {
        boost::system::error_code ignored;
        write_once(s, bytes, ignored);
    }

    static bool would_block(const boost::system::error_code& ec) {
        return ec == asio::error::would_block || ec == asio::error::try_again;
    }

    // Advances one connection; false when it must go.
    bool step(Connection& c) {
        if (c.connecting) return step_connecting(c);
        if (c.connected) return step_relaying(c);
        return step_negotiating(c);
    }

    bool step_connecting(Connection& c) {
        const auto state = iface_->state(c.handle);
        if (state == stack::TcpState::Established || state == stack::TcpState::CloseWait) {
            reply(c.stream, socks5::success_reply(listener_port_));
            c.connecting = false;
            c.connected = true;
            return true;
        }
        if (state == stack::TcpState::Closed || state == stack::TcpState::TimeWait) {
            reply(c.stream, socks5::CONNECTION_REFUSED_REPLY);
            return false;
        }
        return true;  // the stack's own retransmissions decide
    }

    bool step_relaying(Connection& c) {
        // Client to tunnel. Bytes that came with the request go first.
        if (const std::size_t room = std::min(RELAY_READ_SIZE, iface_->send_room(c.handle)); room > 0) {
            if (!c.buffer.empty()) {
                const std::size_t n = std::min(room, c.buffer.size());
                iface_->enqueue(c.handle, std::span(c.buffer.data(), n));
                c.buffer.erase(c.buffer.begin(), c.buffer.begin() + static_cast<std::ptrdiff_t>(n));
            } else {
                std::array<std::uint8_t, RELAY_READ_SIZE> chunk;
                boost::system::error_code ec;
                const std::size_t n = c.stream.read_some(asio::buffer(chunk.data(), room), ec);
                if (ec && !would_block(ec)) {
                    iface_->close(c.handle);
                    return false;
                }
                if (!ec && n == 0) {
                    iface_->close(c.handle);
                    return false;
                }
                if (n > 0) iface_->enqueue(c.handle, std::span(chunk.data(), n));
            }
        }

        // Tunnel to client. A full client socket is flow control, not an
        // error: the bytes wait in the stack socket and its window closes.
        const auto run = iface_->peek_received(c.handle);
        if (!run.empty()) {
            boost::system::error_code ec;
            const std::size_t n = write_once(c.stream, run, ec);
            if (ec && !would_block(ec)) {
                iface_->close(c.handle);
                return false;
            }
            if (n > 0) iface_->discard_received(c.handle, n);
        }

        const auto state = iface_->state(c.handle);
        if (state == stack::TcpState::Closed || state == stack::TcpState::TimeWait) return false;
        // The remote side finished sending and the client has every byte:
        // pass the end on, so that a client reading to the end finishes.
        if (state == stack::TcpState::CloseWait && !c.client_write_shut && !iface_->has_received(c.handle)) {
            boost::system::error_code ignored;
            c.stream.shutdown(tcp::socket::shutdown_send, ignored);
            c.client_write_shut = true;
        }
        return true;
    }

    bool step_negotiating(Connection& c) {
        std::array<std::uint8_t, NEGOTIATION_READ_SIZE> chunk;
        boost::system::error_code ec;
        const std::size_t n = c.stream.read_some(asio::buffer(chunk), ec);
        if (ec && !would_block(ec)) return false;  // closed (eof) or failed
        if (!ec && n == 0) return false;
        c.buffer.insert(c.buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));

        if (!c.greeted) {
            const auto greeting = socks5::parse_greeting(c.buffer);
            if (std::holds_alternative<socks5::NeedMore>(greeting)) return true;
            if (std::holds_alternative<socks5::Reject>(greeting)) return false;
            boost::system::error_code wec;
            const std::size_t written = write_once(c.stream, socks5::METHOD_REPLY, wec);
            if (wec || written != socks5::METHOD_REPLY.size()) return false;
            c.buffer.erase(c.buffer.begin(),
                           c.buffer.begin() + static_cast<std::ptrdiff_t>(std::get<socks5::Greeting>(greeting).length));
            c.greeted = true;
        }

        if (c.target) return true;
        const auto parsed = socks5::parse_request(c.buffer);
        if (std::holds_alternative<socks5::NeedMore>(parsed)) return true;
        if (std::holds_alternative<socks5::Reject>(parsed)) return false;
        const auto& request = std::get<socks5::Request>(parsed);

        tcp::endpoint target;
        if (request.is_domain) {
            auto resolved = resolve(request.host, request.port);
            if (!resolved) {
                reply(c.stream, socks5::HOST_UNREACHABLE_REPLY);
                return false;
            }
            target = *resolved;
        } else {
            target = tcp::endpoint(request.address, request.port);
        }
        c.buffer.erase(c.buffer.begin(), c.buffer.begin() + static_cast<std::ptrdiff_t>(request.length));
        c.target = target;

        const auto local_port = static_cast<std::uint16_t>(10000 + port_draw_(random_) % 50000);
        auto connected = iface_->connect(c.handle, to_stack(target.address()), target.port(), local_port);
        if (!connected) {
            log_->debug("Stack refused to connect to {}: {}", target.address().to_string(), connected.error().message);
            reply(c.stream, socks5::CONNECTION_REFUSED_REPLY);
            return false;
        }
        c.connecting = true;
        return true;
    }

    // The host's resolver, blocking this loop while it runs.
    std::optional<tcp::endpoint> resolve(const std::string& host, std::uint16_t port) {
        // A NUL would cut the name short at the resolver.
        if (host.find('\0') != std::string::npos) return std::nullopt;
        tcp::resolver resolver(ex_);
        boost::system::error_code ec;
        // No "address configured" flag: a tunnel's names may resolve to
        // addresses of no local interface.
        const auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::flags(), ec);
        if (ec || results.empty()) {
            log_->debug("Could not resolve {}: {}", host, ec ? ec.message() : "no addresses");
            return std::nullopt;
        }
        return results.begin()->endpoint();
    }

    asio::any_io_executor ex_;
    WgDevice device_;
    std::unique_ptr<stack::Interface> iface_;
    tcp::acceptor acceptor_;
    std::uint16_t listener_port_;
    std::vector<Connection> connections_;
    std::vector<std::size_t> remove_;
    std::uint64_t pass_counter_ = 0;
    std::mt19937 random_;
    std::uniform_int_distribution<unsigned> port_draw_{0, 0xFFFF};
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
    log->info("[vpn-worker] WireGuard handshake completed");

    auto cidr = parse_cidr_address(server.config.address);
    if (!cidr) co_return cidr.error();

    WgDevice device;
    device.endpoint = *endpoint;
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

    auto acceptor = bind_listener(ex, server.port);
    if (!acceptor) co_return acceptor.error();
    boost::system::error_code ec;
    const auto local = acceptor->local_endpoint(ec);
    if (ec) co_return VpnError::connection("Failed to get local addr: " + ec.message());

    write_back(server.worker_id, server.config_path, local.port());
    log->info("[vpn-worker] SOCKS5 server listening on 127.0.0.1:{}", local.port());

    Server loop(ex, std::move(device), std::move(*iface), std::move(*acceptor), local.port());
    co_await loop.serve();
    co_return VpnResult<void>{};
}

}  // namespace vespra::vpn::socks5_server

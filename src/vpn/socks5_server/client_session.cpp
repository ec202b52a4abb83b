#include "vpn/socks5_server/client_session.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/socket_drain.hpp"
#include "vpn/socks5_server/socks5_wire.hpp"

namespace vespra::vpn::socks5_server {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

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

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

using Kind = SessionError::Kind;

SessionError fail(Kind kind, std::string message) { return SessionError{kind, std::move(message)}; }

bool would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Wakes the coroutines of one session when its stack socket reports
// something. Its timer never expires; cancelling it ends the waits.
class Signal {
public:
    explicit Signal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
    void notify() { timer_.cancel(); }
    asio::awaitable<void> wait() { co_await timer_.async_wait(nothrow); }

private:
    asio::steady_timer timer_;
};

// A client connection and, once it asked for one, its connection through
// the stack; both go with the session.
class ClientSession {
public:
    ClientSession(tcp::socket stream, std::shared_ptr<SessionHost> host, SessionSettings settings)
        : stream_(std::move(stream)),
          signal_(stream_.get_executor()),
          host_(std::move(host)),
          stack_(host_->stack()),
          settings_(settings) {}
    ~ClientSession() {
        if (lookup_) stack_.cancel_lookup(*lookup_);
        if (handle_) stack_.remove_socket(*handle_);
    }
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    asio::awaitable<Result<void, SessionError>> run() {
        std::vector<std::uint8_t> buffer;
        auto target = co_await negotiate(buffer);
        if (!target) co_return std::move(target).error();
        if (auto connected = co_await connect(*target); !connected) co_return connected;
        co_await (pump_to_tunnel(std::move(buffer)) && pump_to_client());
        if (dead_) {
            // One side failed (a reset, a connection lost): the other side
            // is reset too rather than ended, so that it cannot take a cut
            // stream for a whole one; a client reading late first gets what
            // came before the failure.
            stack_.abort(*handle_);
            co_await net::reset_once_taken(stream_);
        }
        boost::system::error_code ignored;
        stream_.close(ignored);
        co_return Result<void, SessionError>{};
    }

private:
    // One side failed: both pumps stop.
    void kill() {
        dead_ = true;
        signal_.notify();
        boost::system::error_code ignored;
        stream_.cancel(ignored);
    }

    // Reads more negotiation bytes; an error when the client is gone or its
    // time to negotiate ran out.
    asio::awaitable<Result<void, SessionError>> read_more(std::vector<std::uint8_t>& buffer,
                                                          std::chrono::steady_clock::time_point deadline) {
        std::array<std::uint8_t, NEGOTIATION_READ_SIZE> chunk;
        asio::steady_timer limit(stream_.get_executor(), deadline);
        auto raced = co_await (stream_.async_read_some(asio::buffer(chunk), nothrow) || limit.async_wait(nothrow));
        if (raced.index() == 1)
            co_return fail(Kind::negotiation_timeout, "SOCKS5 client closed: no complete request within " +
                                                          std::to_string(settings_.negotiation_limit.count()) +
                                                          " ms");
        auto [ec, n] = std::get<0>(raced);
        if (ec || n == 0) co_return fail(Kind::client_closed, "client closed during negotiation");
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        co_return Result<void, SessionError>{};
    }

    asio::awaitable<bool> reply(std::span<const std::uint8_t> bytes) {
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), nothrow);
        co_return !ec;
    }

    // Method selection and the request; the target, or why the client is
    // let go (after the reply due to it).
    asio::awaitable<Result<tcp::endpoint, SessionError>> negotiate(std::vector<std::uint8_t>& buffer) {
        const auto deadline = std::chrono::steady_clock::now() + settings_.negotiation_limit;
        for (;;) {
            const auto greeting = socks5::parse_greeting(buffer);
            if (std::holds_alternative<socks5::Reject>(greeting))
                co_return fail(Kind::not_served, "SOCKS5 client closed: not a SOCKS5 greeting");
            if (std::holds_alternative<socks5::Greeting>(greeting)) {
                if (!co_await reply(socks5::METHOD_REPLY))
                    co_return fail(Kind::client_closed, "client closed before the method reply");
                const auto length = std::get<socks5::Greeting>(greeting).length;
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
                break;
            }
            if (auto more = co_await read_more(buffer, deadline); !more) co_return more.error();
        }
        for (;;) {
            const auto parsed = socks5::parse_request(buffer);
            if (std::holds_alternative<socks5::Reject>(parsed))
                co_return fail(Kind::not_served, "SOCKS5 client closed: not a CONNECT request this server serves");
            if (std::holds_alternative<socks5::Request>(parsed)) {
                const auto request = std::get<socks5::Request>(parsed);
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(request.length));
                if (!request.is_domain) co_return tcp::endpoint(request.address, request.port);
                auto address = co_await resolve(request.host);
                if (!address) {
                    co_await reply(socks5::HOST_UNREACHABLE_REPLY);
                    co_return std::move(address).error();
                }
                co_return tcp::endpoint(*address, request.port);
            }
            if (auto more = co_await read_more(buffer, deadline); !more) co_return more.error();
        }
    }

    // Through the tunnel's name servers when the configuration has them;
    // otherwise the host's resolver, off the server's loop.
    asio::awaitable<Result<asio::ip::address, SessionError>> resolve(const std::string& host) {
        if (host.find('\0') != std::string::npos)  // would cut the name short
            co_return fail(Kind::unresolved, "Could not resolve a name that holds a NUL byte");
        if (!settings_.tunnel_dns) {
            tcp::resolver resolver(stream_.get_executor());
            // No "address configured" flag: a tunnel's names may resolve to
            // addresses of no local interface.
            auto [ec, results] = co_await resolver.async_resolve(host, "0", tcp::resolver::flags(), nothrow);
            if (ec || results.empty())
                co_return fail(Kind::unresolved,
                               "Could not resolve " + host + ": " + (ec ? ec.message() : std::string("no addresses")));
            co_return results.begin()->endpoint().address();
        }
        std::optional<stack::IpAddress> answer;
        bool answered = false;
        lookup_ = stack_.resolve(host, [this, &answer, &answered](std::optional<stack::IpAddress> a) {
            answer = a;
            answered = true;
            signal_.notify();
        });
        while (!answered) co_await signal_.wait();
        lookup_.reset();
        host_->send_soon();
        if (!answer) co_return fail(Kind::unresolved, "Could not resolve " + host + " through the tunnel");
        co_return from_stack(*answer);
    }

    // Connects through the stack and answers the client.
    asio::awaitable<Result<void, SessionError>> connect(const tcp::endpoint& target) {
        handle_ = stack_.add_tcp_socket([this] {
            signal_.notify();
            if (stack_.failed(*handle_)) {
                // The far side is gone: wake a pump waiting on the client.
                boost::system::error_code ignored;
                stream_.cancel(ignored);
            }
        });
        // A drawn local port may be taken by another connection: draw again.
        Result<void, stack::Interface::ConnectError> connected =
            stack::Interface::ConnectError{stack::Interface::ConnectError::Kind::refused, "no attempt"};
        for (int attempt = 0; attempt < LOCAL_PORT_DRAWS; ++attempt) {
            connected = stack_.connect(*handle_, to_stack(target.address()), target.port(), host_->draw_local_port());
            if (connected || connected.error().kind != stack::Interface::ConnectError::Kind::local_port_taken) break;
        }
        if (!connected) {
            co_await reply(socks5::CONNECTION_REFUSED_REPLY);
            co_return fail(Kind::stack_refused, "Stack refused to connect to " + target.address().to_string() + ": " +
                                                    connected.error().message);
        }
        host_->send_soon();
        for (;;) {
            const auto state = stack_.state(*handle_);
            if (state == stack::TcpState::Established || state == stack::TcpState::CloseWait) break;
            if (state == stack::TcpState::Closed || state == stack::TcpState::TimeWait) {
                co_await reply(socks5::CONNECTION_REFUSED_REPLY);
                co_return fail(Kind::target_refused,
                               "Connection to " + target.address().to_string() + " through the tunnel failed");
            }
            // The stack's own retransmissions decide; there is no time limit here.
            co_await signal_.wait();
        }
        if (!co_await reply(socks5::success_reply(settings_.listener_port)))
            co_return fail(Kind::client_closed, "client closed before the success reply");
        co_return Result<void, SessionError>{};
    }

    // After a client read or write that did not move bytes: waits until the
    // client is ready again when it would have blocked; false (and both
    // pumps stopped) when the client failed.
    asio::awaitable<bool> wait_ready(const boost::system::error_code& ec, tcp::socket::wait_type direction) {
        if (would_block(ec)) {
            auto [wec] = co_await stream_.async_wait(direction, nothrow);
            if (!wec || wec == asio::error::operation_aborted) co_return true;
        }
        kill();
        co_return false;
    }

    // Client to tunnel. Bytes that came with the request go first. The
    // client is read only as far as the stack has room, so a slow tunnel
    // slows the client; its end of stream becomes a FIN into the tunnel.
    asio::awaitable<void> pump_to_tunnel(std::vector<std::uint8_t> held) {
        const auto h = *handle_;
        std::size_t held_from = 0;
        for (;;) {
            if (dead_ || stack_.failed(h)) co_return;
            const std::size_t room = stack_.send_room(h);
            if (held_from < held.size()) {
                if (room > 0) {
                    held_from += stack_.enqueue(h, std::span(held).subspan(held_from));
                    continue;
                }
            } else if (room > 0) {
                const auto scratch = host_->scratch();
                const std::size_t want = std::min(room, scratch.size());
                boost::system::error_code ec;
                const std::size_t n = stream_.read_some(asio::buffer(scratch.data(), want), ec);
                if (n > 0) {
                    const std::size_t taken = stack_.enqueue(h, scratch.first(n));
                    if (taken < n) {  // the stack's queue filled up: keep the rest
                        held.assign(scratch.begin() + static_cast<std::ptrdiff_t>(taken),
                                    scratch.begin() + static_cast<std::ptrdiff_t>(n));
                        held_from = 0;
                    }
                    continue;
                }
                if (ec == asio::error::eof) {
                    stack_.shutdown_send(h);
                    co_return;
                }
                if (!co_await wait_ready(ec, tcp::socket::wait_read)) co_return;
                continue;
            }
            const auto state = stack_.state(h);
            if (state != stack::TcpState::Established && state != stack::TcpState::CloseWait &&
                state != stack::TcpState::SynSent && state != stack::TcpState::SynReceived)
                co_return;  // the tunnel side can take no more
            co_await signal_.wait();
        }
    }

    // Tunnel to client. Received bytes stay in the stack until the client
    // has taken them, and only then open the window; the peer's FIN, once
    // everything before it is delivered, ends the client's receiving side.
    asio::awaitable<void> pump_to_client() {
        const auto h = *handle_;
        std::array<std::span<const std::uint8_t>, 64> runs;
        std::array<asio::const_buffer, 64> buffers;
        for (;;) {
            if (dead_) co_return;
            const std::size_t count = stack_.peek_received(h, runs);
            if (count > 0) {
                for (std::size_t i = 0; i < count; ++i) buffers[i] = asio::buffer(runs[i].data(), runs[i].size());
                boost::system::error_code ec;
                const std::size_t n = stream_.write_some(std::span(buffers.data(), count), ec);
                if (n > 0) {
                    stack_.discard_received(h, n);
                    continue;
                }
                if (!co_await wait_ready(ec, tcp::socket::wait_write)) co_return;
                continue;
            }
            if (stack_.peer_finished(h)) {
                boost::system::error_code ignored;
                stream_.shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
            if (stack_.failed(h)) {
                kill();
                co_return;
            }
            if (stack_.state(h) == stack::TcpState::Closed) co_return;
            co_await signal_.wait();
        }
    }

    tcp::socket stream_;
    Signal signal_;
    std::shared_ptr<SessionHost> host_;
    stack::Interface& stack_;  // the host's, kept alive by host_
    SessionSettings settings_;
    std::optional<stack::SocketHandle> handle_;
    std::optional<std::uint64_t> lookup_;
    bool dead_ = false;
};

}  // namespace

asio::awaitable<Result<void, SessionError>> serve_client(tcp::socket client, std::shared_ptr<SessionHost> host,
                                                         SessionSettings settings) {
    boost::system::error_code ec;
    client.non_blocking(true, ec);
    if (ec) co_return fail(Kind::client_closed, "client socket: " + ec.message());
    client.set_option(tcp::no_delay(true), ec);
    ClientSession session(std::move(client), std::move(host), settings);
    co_return co_await session.run();
}

}  // namespace vespra::vpn::socks5_server

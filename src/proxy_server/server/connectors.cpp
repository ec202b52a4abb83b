#include "proxy_server/server/connectors.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "proxy_server/server/handlers.hpp"
#include "proxy_server/server/plain_http.hpp"
#include "proxy_server/server/shadowsocks.hpp"
#include "proxy_server/wire.hpp"

namespace vespra::proxy_server {
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using namespace asio::experimental::awaitable_operators;

std::string io_text(const error_code& ec) {
    if (ec == asio::error::eof) return "early eof";
    return ec.message();
}

/// Connects `socket` (opened here) to `endpoint`. A connection on the same
/// machine is usually complete by the time connect(2) returns: look once
/// before handing the wait to the reactor.
asio::awaitable<error_code> connect_endpoint(tcp::socket& socket, const tcp::endpoint& endpoint) {
    error_code ec;
    if (socket.is_open()) socket.close(ec);
    socket.open(endpoint.protocol(), ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) co_return ec;
    const int fd = socket.native_handle();
    // An interrupted connect goes on in the background, like one in progress.
    if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) co_return error_code{};
    if (errno != EINPROGRESS && errno != EINTR) co_return error_code(errno, asio::error::get_system_category());
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1) {
        auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
        if (wec) co_return wec;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    co_return err ? error_code(err, asio::error::get_system_category()) : error_code{};
}

/// Reads exactly `want` more bytes onto `buffer`; end of stream before that
/// is the error "early eof".
asio::awaitable<error_code> read_more(tcp::socket& socket, std::string& buffer, std::size_t want) {
    std::size_t old = buffer.size();
    buffer.resize(old + want);
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(buffer.data() + old, want), use_tuple);
    buffer.resize(old + n);
    co_return ec;
}

/// Feeds a SOCKS parser until it gives a verdict, reading only what it asks
/// for so that no byte of the destination is taken off the stream.
template <class Parse>
asio::awaitable<Result<decltype(std::declval<Parse>()(std::string_view{}))>> read_message(tcp::socket& socket,
                                                                                          Parse parse) {
    std::string buffer;
    for (;;) {
        auto verdict = parse(std::string_view(buffer));
        if (auto* more = std::get_if<wire::NeedMore>(&verdict)) {
            std::size_t want = more->total > buffer.size() ? more->total - buffer.size() : 1;
            if (auto ec = co_await read_more(socket, buffer, want)) co_return make_error(io_text(ec));
            continue;
        }
        co_return verdict;
    }
}

/// The SOCKS exchange's steps, as failure kinds.
namespace Step {
constexpr auto request = Failure::Kind::socks_request;
constexpr auto reply = Failure::Kind::socks_reply;
constexpr auto refused = Failure::Kind::socks_refused;
}  // namespace Step
using SocksResult = Result<void, Failure>;

Failure socks_failure(Failure::Kind kind, std::string message, std::uint8_t code = 0) {
    return Failure{kind, std::move(message), code, {}};
}

asio::awaitable<SocksResult> socks5_exchange(tcp::socket& socket, const std::string& host, std::uint16_t port,
                                             const std::optional<std::string>& username, const std::string& password) {
    bool offer = username.has_value();
    auto request = wire::socks5_connect_request(host, port);
    if (auto* f = std::get_if<wire::Socks5Failure>(&request))
        co_return socks_failure(Step::request, wire::socks5_message(*f));

    if (auto ec = co_await write_all(socket, wire::socks5_greeting(offer))) co_return socks_failure(Step::request, io_text(ec));
    // Named, not written inside the co_await: g++ 12 destroys the captures of
    // a lambda there twice.
    auto parse_method = [offer](std::string_view b) { return wire::parse_socks5_method(b, offer); };
    auto method = co_await read_message(socket, parse_method);
    if (!method) co_return socks_failure(Step::reply, method.error().message);
    if (auto* f = std::get_if<wire::Socks5Failure>(&*method)) co_return socks_failure(Step::refused, wire::socks5_message(*f));

    if (std::get<std::uint8_t>(*method) == 0x02) {
        auto auth = wire::socks5_auth_request(*username, password);
        if (auto* f = std::get_if<wire::Socks5Failure>(&auth))
            co_return socks_failure(Step::request, wire::socks5_message(*f));
        if (auto ec = co_await write_all(socket, std::get<std::string>(auth)))
            co_return socks_failure(Step::request, io_text(ec));
        auto reply = co_await read_message(socket, [](std::string_view b) { return wire::parse_socks5_auth_reply(b); });
        if (!reply) co_return socks_failure(Step::reply, reply.error().message);
        if (auto* f = std::get_if<wire::Socks5Failure>(&*reply))
            co_return socks_failure(Step::refused, wire::socks5_message(*f));
    }

    if (auto ec = co_await write_all(socket, std::get<std::string>(request)))
        co_return socks_failure(Step::request, io_text(ec));
    auto reply = co_await read_message(socket, [](std::string_view b) { return wire::parse_socks5_connect_reply(b); });
    if (!reply) co_return socks_failure(Step::reply, reply.error().message);
    if (auto* f = std::get_if<wire::Socks5Failure>(&*reply)) co_return socks_failure(Step::refused, wire::socks5_message(*f));
    co_return SocksResult{};
}

asio::awaitable<SocksResult> socks4_exchange(tcp::socket& socket, const std::string& host, std::uint16_t port) {
    // One form for every route: an IPv4 literal travels as the address (a
    // SOCKS4-only server understands it), a name as a name for the proxy to
    // resolve (SOCKS4a); nothing is looked up here.
    auto ip = wire::parse_ip_literal(host);
    if (ip && ip->is_v6()) co_return socks_failure(Step::request, "SOCKS4 does not support IPv6");
    std::string request;
    if (ip) {
        auto bytes = wire::socks4_connect_request(ip->to_v4().to_bytes(), port);
        request.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
        // The name ends at its zero byte: one inside it would end it early.
        if (host.empty() || host.find('\0') != std::string::npos)
            co_return socks_failure(Step::request, "invalid host name");
        request = wire::socks4a_connect_request(host, port);
    }
    if (auto ec = co_await write_all(socket, request)) co_return socks_failure(Step::request, io_text(ec));
    std::string reply;
    if (auto ec = co_await read_more(socket, reply, wire::SOCKS4_REPLY_SIZE)) co_return socks_failure(Step::reply, io_text(ec));
    if (std::get<wire::Socks4Reply>(wire::parse_socks4_reply(reply)) != wire::Socks4Reply::granted)
        co_return socks_failure(Step::refused, "SOCKS4 connection failed", static_cast<std::uint8_t>(reply[1]));
    co_return SocksResult{};
}

/// An AsyncStream seen as an Asio stream, so that TLS can run inside a
/// stream that is not a plain socket (an https target through a
/// Shadowsocks server or through an https proxy's tunnel).
class StreamAdapter {
public:
    using executor_type = asio::any_io_executor;
    using lowest_layer_type = StreamAdapter;

    StreamAdapter(std::unique_ptr<AsyncStream> inner, executor_type ex) : inner_(std::move(inner)), ex_(std::move(ex)) {}
    executor_type get_executor() noexcept { return ex_; }
    lowest_layer_type& lowest_layer() noexcept { return *this; }
    AsyncStream& inner() noexcept { return *inner_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, asio::mutable_buffer b) {
                asio::co_spawn(ex_, inner_->read_some(b),
                               [h = std::move(handler)](std::exception_ptr e, IoResult r) mutable {
                                   if (e) r = IoResult{asio::error::make_error_code(asio::error::fault), 0};
                                   std::move(h)(r.first, r.second);
                               });
            },
            token, first_buffer<asio::mutable_buffer>(buffers));
    }
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, asio::const_buffer b) {
                asio::co_spawn(ex_, write_flushed(b),
                               [h = std::move(handler)](std::exception_ptr e, IoResult r) mutable {
                                   if (e) r = IoResult{asio::error::make_error_code(asio::error::fault), 0};
                                   std::move(h)(r.first, r.second);
                               });
            },
            token, first_buffer<asio::const_buffer>(buffers));
    }

private:
    template <class Buffer, class Buffers>
    static Buffer first_buffer(const Buffers& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
            if (Buffer b(*it); b.size() > 0) return b;
        return Buffer();
    }
    asio::awaitable<IoResult> write_flushed(asio::const_buffer b) {
        auto r = co_await inner_->write_some(b);
        if (!r.first) r.first = co_await inner_->flush();
        co_return r;
    }
    std::unique_ptr<AsyncStream> inner_;
    executor_type ex_;
};

tcp::socket* lowest_of(tcp::socket& s) { return &s; }
tcp::socket* lowest_of(StreamAdapter& s) { return s.inner().lowest_socket(); }
void close_lowest(tcp::socket& s) {
    error_code ignored;
    s.close(ignored);
}
void close_lowest(StreamAdapter& s) { s.inner().close(); }
error_code shutdown_lowest(tcp::socket& s) {
    error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
    if (ec == asio::error::not_connected) ec = {};
    return ec;
}
error_code shutdown_lowest(StreamAdapter& s) { return s.inner().shutdown_write(); }
std::size_t available_below(tcp::socket& s) {
    error_code ec;
    std::size_t n = s.available(ec);
    return ec ? 0 : n;
}
std::size_t available_below(StreamAdapter&) { return 0; }

/// TLS over a TCP connection (or over another stream). One read and one
/// write may be outstanding at once (the two pumps of a tunnel).
template <class Next>
class TlsStream final : public AsyncStream {
public:
    TlsStream(Next next, asio::ssl::context& context) : stream_(std::move(next), context) {}

    /// SNI and the name (or address) the certificate must carry; an error
    /// text when OpenSSL refuses them.
    std::optional<std::string> prepare(const std::string& host, bool verify) {
        SSL* ssl = stream_.native_handle();
        const bool literal = wire::parse_ip_literal(host).has_value();
        // SNI carries names only, never an address.
        if (!literal && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return openssl_text();
        if (!verify) {
            SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
            return std::nullopt;
        }
        SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        int ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) : SSL_set1_host(ssl, host.c_str());
        if (ok != 1) return openssl_text();
        return std::nullopt;
    }

    /// The client handshake; an error text naming what failed.
    asio::awaitable<std::optional<std::string>> handshake() {
        auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::client, use_tuple);
        if (!ec) co_return std::nullopt;
        long verdict = SSL_get_verify_result(stream_.native_handle());
        if (verdict != X509_V_OK)
            co_return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verdict);
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
            co_return std::string("the proxy closed the connection during the handshake");
        co_return ec.message();
    }

    /// One record per read of the TLS layer; the records that have already
    /// arrived are taken too, up to the buffer's size, so that a bulk
    /// transfer costs one write to the client per buffer, not per record.
    asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
        auto [ec, n] = co_await stream_.async_read_some(buffer, use_tuple);
        // A proxy that closes without close_notify has still ended its side.
        if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
        while (!ec && n < buffer.size() && more_arrived()) {
            auto [more_ec, k] = co_await stream_.async_read_some(buffer + n, use_tuple);
            if (more_ec) break;  // the next call meets it again
            n += k;
        }
        co_return IoResult{ec, n};
    }
    asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override {
        auto [ec, n] = co_await stream_.async_write_some(buffer, use_tuple);
        co_return IoResult{ec, n};
    }
    /// Ends the TCP write side. A close_notify would have to wait for the
    /// reader's turn on the TLS state; the proxy sees the end of the
    /// connection either way.
    error_code shutdown_write() override { return shutdown_lowest(stream_.next_layer()); }

    void close() noexcept override { close_lowest(stream_.next_layer()); }
    tcp::socket* lowest_socket() noexcept override { return lowest_of(stream_.next_layer()); }

private:
    /// Decrypted bytes, received records or socket bytes that a read would
    /// take without waiting.
    bool more_arrived() {
        SSL* ssl = stream_.native_handle();
        if (SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0) return true;
        return available_below(stream_.next_layer()) > 0;
    }
    static std::string openssl_text() {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        return text;
    }
    asio::ssl::stream<Next> stream_;
};

/// The context of TLS towards origins: the system's store (which OpenSSL
/// lets SSL_CERT_FILE / SSL_CERT_DIR point elsewhere), peers checked.
asio::ssl::context& origin_tls_context() {
    static asio::ssl::context context = [] {
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1);
        error_code ec;
        ctx.set_default_verify_paths(ec);
        ctx.set_verify_mode(asio::ssl::verify_peer, ec);
        return ctx;
    }();
    return context;
}

}  // namespace

asio::awaitable<error_code> write_all(tcp::socket& socket, std::string_view bytes, std::size_t* written) {
    std::size_t done = 0;
    error_code ec;
    while (done < bytes.size()) {
        ssize_t k = ::send(socket.native_handle(), bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (k >= 0) {
            done += static_cast<std::size_t>(k);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ec = error_code(errno, asio::error::get_system_category());
            break;
        }
        // The caller's bytes may lie in storage others reuse while we wait.
        std::string rest(bytes.substr(done));
        auto [aec, n] = co_await asio::async_write(socket, asio::buffer(rest), use_tuple);
        done += n;
        ec = aec;
        if (!ec && n != rest.size()) ec = asio::error::broken_pipe;
        break;
    }
    if (written) *written = done;
    co_return ec;
}

namespace {

/// Every connection the worker dials relays what its client wrote as it
/// comes: a small write must not wait for the acknowledgement of the last
/// one (a TLS client's last handshake flight and its first request would
/// otherwise stall for the peer's delayed acknowledgement).
tcp::socket with_no_delay(tcp::socket socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    return socket;
}

/// The worker listens on 127.0.0.1 only; 0.0.0.0 reaches it too.
bool is_own_listener(const tcp::endpoint& endpoint, std::uint16_t self_port) {
    return self_port != 0 && endpoint.port() == self_port && wire::is_listener_address(endpoint.address());
}

}  // namespace

asio::awaitable<Result<tcp::socket, Failure>> connect_tcp(std::string host, std::uint16_t port,
                                                          std::uint16_t self_port) {
    using Connected = Result<tcp::socket, Failure>;
    auto unreachable = [](std::string text) { return Connected(Failure{Failure::Kind::unreachable, std::move(text)}); };
    auto self = [] { return Connected(Failure{Failure::Kind::self, std::string(SELF_CONNECT_TEXT)}); };
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    if (auto ip = wire::parse_ip_literal(host)) {
        const tcp::endpoint endpoint(*ip, port);
        if (is_own_listener(endpoint, self_port)) co_return self();
        if (auto ec = co_await connect_endpoint(socket, endpoint)) co_return unreachable(ec.message());
        co_return with_no_delay(std::move(socket));
    }
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
    if (rec) co_return unreachable(rec.message());
    if (results.empty()) co_return unreachable("could not resolve to any address");
    // Each address in turn, as the resolver gave them; the last failure is the answer.
    error_code ec;
    bool refused_self = false;
    for (const auto& entry : results) {
        if (is_own_listener(entry.endpoint(), self_port)) {
            refused_self = true;
            continue;
        }
        ec = co_await connect_endpoint(socket, entry.endpoint());
        if (!ec) co_return with_no_delay(std::move(socket));
    }
    if (!ec && refused_self) co_return self();
    co_return unreachable(ec.message());
}

asio::awaitable<Result<HttpConnectReply, Failure>> http_connect_exchange(AsyncStream& stream, std::string_view host,
                                                                         std::uint16_t port, const UpstreamUrl& url) {
    auto make_error = [](std::string text) { return Failure{Failure::Kind::proxy_unreachable, std::move(text)}; };
    auto request = wire::http_connect_request(host, port, url.username, url.password.value_or(""));
    std::size_t sent = 0;
    while (sent < request.size()) {
        auto [ec, n] = co_await stream.write_some(asio::buffer(request.data() + sent, request.size() - sent));
        if (ec) co_return make_error(ec.message());
        if (n == 0) co_return make_error(error_code(asio::error::broken_pipe).message());
        sent += n;
    }
    if (auto ec = co_await stream.flush()) co_return make_error(ec.message());

    std::string buffer;
    char chunk[4096];
    bool closed = false;
    for (;;) {
        auto verdict = wire::parse_upstream_connect_reply(buffer, closed);
        if (auto* reply = std::get_if<wire::UpstreamReply>(&verdict)) {
            // A reply whose head never ended opens nothing: its bytes would
            // reach the client as the site's.
            const auto& line = reply->status_line;
            if (reply->cut_short && (line.empty() || line.starts_with("HTTP/1.1 200") || line.starts_with("HTTP/1.0 200"))) {
                if (!closed)
                    co_return make_error(fmt::format("the proxy's reply head exceeds {} KiB",
                                                     wire::MAX_UPSTREAM_REPLY_HEAD / 1024));
                co_return make_error(line.empty() ? "the proxy closed the connection without a reply"
                                                  : "the proxy closed the connection before its reply head ended");
            }
            HttpConnectReply out;
            out.accepted = reply->accepted;
            out.status_line = std::move(reply->status_line);
            out.reply_text = utf8::lossy(std::string_view(buffer).substr(0, reply->head_length));
            out.payload = buffer.substr(reply->head_length);
            co_return out;
        }
        auto [ec, n] = co_await stream.read_some(asio::buffer(chunk));
        if (ec == asio::error::eof || (!ec && n == 0)) {
            closed = true;
            continue;
        }
        if (ec) co_return make_error(ec.message());
        buffer.append(chunk, n);
    }
}

asio::awaitable<Result<std::unique_ptr<AsyncStream>, Failure>> open_http_proxy_stream(const Upstream& upstream,
                                                                                     UpstreamPath path) {
    using Opened = Result<std::unique_ptr<AsyncStream>, Failure>;
    using Kind = Failure::Kind;
    auto socket = co_await connect_tcp(upstream.proxy_host(), upstream.proxy_port(path), upstream.self_port);
    if (!socket) co_return Opened(Failure{Kind::proxy_unreachable, socket.error().detail});
    if (upstream.kind != UpstreamKind::https || !upstream.tls)
        co_return Opened(std::unique_ptr<AsyncStream>(std::make_unique<TcpStream>(std::move(*socket))));

    auto tls = std::make_unique<TlsStream<tcp::socket>>(std::move(*socket), *upstream.tls);
    const std::string host = upstream.proxy_host();
    if (auto failure = tls->prepare(host, !upstream.ignore_certificate))
        co_return Opened(Failure{Kind::proxy_tls, "TLS set-up for the upstream proxy failed: " + *failure});
    if (auto failure = co_await tls->handshake())
        co_return Opened(Failure{Kind::proxy_tls, "TLS handshake with the upstream proxy failed: " + *failure});
    co_return Opened(std::unique_ptr<AsyncStream>(std::move(tls)));
}

asio::awaitable<Result<std::unique_ptr<AsyncStream>, Failure>> start_origin_tls(std::unique_ptr<AsyncStream> inner,
                                                                                std::string host) {
    using Started = Result<std::unique_ptr<AsyncStream>, Failure>;
    std::unique_ptr<AsyncStream> out;
    std::optional<std::string> failure;
    if (auto* socket = inner->tcp_socket()) {
        auto tls = std::make_unique<TlsStream<tcp::socket>>(std::move(*socket), origin_tls_context());
        failure = tls->prepare(host, true);
        if (!failure) failure = co_await tls->handshake();
        out = std::move(tls);
    } else {
        auto ex = co_await asio::this_coro::executor;
        auto tls = std::make_unique<TlsStream<StreamAdapter>>(StreamAdapter(std::move(inner), ex), origin_tls_context());
        failure = tls->prepare(host, true);
        if (!failure) failure = co_await tls->handshake();
        out = std::move(tls);
    }
    if (failure) co_return Started(Failure{Failure::Kind::origin_tls, "TLS with " + host + " failed: " + *failure});
    co_return Started(std::move(out));
}

asio::awaitable<Result<tcp::socket, Failure>> connect_via_socks(HostPort proxy, HostPort target,
                                                                     std::optional<std::string> username,
                                                                     std::string password, bool socks5,
                                                                     std::uint16_t self_port) {
    using Connected = Result<tcp::socket, Failure>;
    auto socket = co_await connect_tcp(std::move(proxy.host), proxy.port, self_port);
    if (!socket) co_return Connected(socks_failure(Failure::Kind::socks_unreachable, socket.error().detail));
    // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
    SocksResult done;
    if (socks5)
        done = co_await socks5_exchange(*socket, target.host, target.port, username, password);
    else
        done = co_await socks4_exchange(*socket, target.host, target.port);
    if (!done) co_return Connected(std::move(done).error());
    co_return Connected(std::move(*socket));
}

// ---- the upstream side of a tunnel or a plain request ------------------------

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get(log::SERVER);
    return l;
}

asio::awaitable<Result<OpenedUpstream, Failure>> open_via_http_proxy(const std::string& host, std::uint16_t port,
                                                                     const Upstream& up, bool log_handshake) {
    using Opened = Result<OpenedUpstream, Failure>;
    const auto& url = *up.url;
    auto proxy_host = up.proxy_host();
    auto proxy_port = up.proxy_port(UpstreamPath::tunnel);
    auto stream = co_await open_http_proxy_stream(up);
    if (!stream) co_return Opened(std::move(stream).error());
    auto reply = co_await http_connect_exchange(**stream, host, port, url);
    if (!reply) co_return Opened(std::move(reply).error());
    if (!reply->accepted) {
        if (log_handshake)
            logger()->warn("Upstream CONNECT to {}:{} via {}:{} rejected: {}", host, port, proxy_host, proxy_port,
                           reply->status_line);
        co_return Opened(Failure{Failure::Kind::proxy_refused, reply->status_line, 0, reply->reply_text});
    }
    if (log_handshake) {
        if (!reply->payload.empty())
            logger()->warn("Upstream CONNECT response coalesced {} byte(s) of payload — delivered to the client "
                           "after the 200 reply",
                           reply->payload.size());
        logger()->info("Upstream CONNECT to {}:{} via {}:{} accepted ({})", host, port, proxy_host, proxy_port,
                       reply->status_line);
    }
    co_return Opened(OpenedUpstream{std::move(*stream), std::move(reply->payload)});
}

}  // namespace

asio::awaitable<Result<OpenedUpstream, Failure>> open_upstream(std::string host, std::uint16_t port,
                                                               UpstreamHandle upstream, bool bypass,
                                                               bool log_handshake) {
    using Opened = Result<OpenedUpstream, Failure>;
    using Kind = Failure::Kind;
    auto tcp_upstream = [](tcp::socket socket) {
        return Opened(OpenedUpstream{std::make_unique<TcpStream>(std::move(socket)), {}});
    };
    const Upstream& up = *upstream;
    // A destination that is this proxy would come straight back in, on any
    // route: a name that resolves to it is caught where it is dialled.
    if (up.is_self(host, port)) co_return Opened(Failure{Kind::self, std::string(SELF_CONNECT_TEXT)});
    if (bypass || up.is_direct()) {
        auto socket = co_await connect_tcp(host, port, up.self_port);
        if (!socket) co_return Opened(std::move(socket).error());
        co_return tcp_upstream(std::move(*socket));
    }
    switch (up.kind) {
        case UpstreamKind::invalid: co_return Opened(Failure{Kind::invalid_url, up.parse_error});
        case UpstreamKind::unusable: co_return Opened(Failure{Kind::unusable, up.parse_error});
        case UpstreamKind::http:
        case UpstreamKind::https: co_return co_await open_via_http_proxy(host, port, up, log_handshake);
        case UpstreamKind::socks4:
        case UpstreamKind::socks5: {
            const auto& url = *up.url;
            std::optional<std::string> username;
            if (!url.username.empty()) username = url.username;
            // Named values: g++ 12 destroys class temporaries built inside a
            // co_await expression twice.
            HostPort proxy{up.proxy_host(), up.proxy_port(UpstreamPath::tunnel)};
            HostPort target{host, port};
            auto socket = co_await connect_via_socks(std::move(proxy), std::move(target), std::move(username),
                                                     url.password.value_or(""), up.kind == UpstreamKind::socks5,
                                                     up.self_port);
            if (!socket) co_return Opened(std::move(socket).error());
            co_return tcp_upstream(std::move(*socket));
        }
        case UpstreamKind::shadowsocks: {
            auto opened = co_await open_shadowsocks(*up.url, host, port, true);
            if (!opened) co_return Opened(std::move(opened).error());
            co_return Opened(OpenedUpstream{std::move(*opened), {}});
        }
        default: {
            co_return Opened(Failure{Kind::unsupported, "Unsupported upstream proxy scheme: " + up.url->scheme});
        }
    }
}

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(use_tuple);
}

/// Returns when the client hangs up or its socket fails. What it sends
/// meanwhile is tunnel data and goes to `early`; once a head's worth is
/// held, the watch only waits (the set-up's own limit ends it).
asio::awaitable<void> watch_client(tcp::socket& client, std::string& early) {
    char buffer[4096];
    while (early.size() < HEAD_SIZE_LIMIT) {
        auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer), use_tuple);
        if (ec) co_return;
        early.append(buffer, n);
    }
    co_await sleep_for(std::chrono::hours(24));
}

}  // namespace

asio::awaitable<Result<OpenedUpstream, Failure>> open_upstream_for(tcp::socket& client, std::string& early,
                                                                   std::string host, std::uint16_t port,
                                                                   UpstreamHandle upstream, bool bypass,
                                                                   bool log_handshake) {
    using Opened = Result<OpenedUpstream, Failure>;
    const auto limit = plain_http_limits().connect;
    // The losers of the race are cancelled and awaited: a pending connect,
    // read or handshake ends at once and its socket closes with its frame.
    auto raced = co_await (open_upstream(std::move(host), port, std::move(upstream), bypass, log_handshake) ||
                           watch_client(client, early) || sleep_for(limit));
    switch (raced.index()) {
        case 0: co_return std::move(std::get<0>(raced));
        case 1: co_return Opened(Failure{Failure::Kind::client_gone, "the client closed the connection during set-up"});
        default:
            co_return Opened(Failure{Failure::Kind::timed_out, fmt::format("no connection within {} ms", limit.count())});
    }
}

}  // namespace vespra::proxy_server

// The plain HTTP/1.1 side of the local proxy: one connection served with
// Beast, request routing, inline CONNECT, forwarding through the HTTP
// client, and plain HTTP through a SOCKS4 upstream written by hand.

#include <cerrno>
#include <ctime>
#include <utility>
#include <variant>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "common/debug_text.hpp"
#include "common/logging.hpp"
#include "proxy_server/connectors.hpp"
#include "proxy_server/handlers.hpp"
#include "proxy_server/http_client.hpp"
#include "proxy_server/shadowsocks.hpp"
#include "proxy_server/wire.hpp"
#include "traffic_stats/live_tracker.hpp"

namespace vespra::proxy_server {
namespace {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
/// Request heads beyond this are refused by the parser (browsers send big
/// cookie headers; the library's default of 8 KiB is too small).
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;
/// SOCKS4 path: a destination's response head is read up to this bound.
constexpr std::size_t SOCKS4_HEAD_LIMIT = 1024 * 1024;
/// SOCKS4 path: a response without length or framing is read up to this.
constexpr std::size_t SOCKS4_READ_TO_END_LIMIT = 10 * 1024 * 1024;

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get(log::SERVER);
    return l;
}

Response respond(http::status status, std::string body) {
    Response res{status, 11};
    res.body() = std::move(body);
    return res;
}

std::string http_date() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    static const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", DAYS[tm.tm_wday], tm.tm_mday, MONTHS[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

/// Host, port and path of an absolute request target.
struct TargetUri {
    std::optional<std::string> host;  ///< as written (IPv6 keeps brackets)
    std::optional<std::uint16_t> port;
    std::string path_and_query;  ///< "/" when the URI has none
};

TargetUri read_target(std::string_view target) {
    TargetUri out;
    out.path_and_query = "/";
    auto parsed = boost::urls::parse_uri(target);
    if (!parsed) return out;
    auto& u = *parsed;
    if (u.has_authority() && !u.encoded_host().empty()) out.host = std::string(u.encoded_host());
    if (u.has_port()) out.port = wire::parse_u16(u.port());
    std::string pq(u.encoded_path());
    if (u.has_query()) {
        pq += '?';
        pq += u.encoded_query();
    }
    if (!pq.empty()) out.path_and_query = pq[0] == '/' ? pq : "/" + pq;
    return out;
}

/// Authority text of a CONNECT target, or nothing when it has none.
std::optional<std::string> connect_authority(std::string_view target) {
    if (target.empty() || target.front() == '/' || target == "*") return std::nullopt;
    if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
        auto rest = target.substr(scheme + 3);
        auto authority = rest.substr(0, rest.find_first_of("/?#"));
        if (authority.empty()) return std::nullopt;
        return std::string(authority);
    }
    return std::string(target);
}

/// 1xx answers other than a protocol switch precede the final response.
bool is_interim(unsigned status) { return status >= 100 && status < 200 && status != 101; }

/// Whether a response with this status can carry a body at all.
bool may_have_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

/// Whether a header name is one of `names` (lower case), in any letter case.
bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    for (auto n : names)
        if (boost::beast::iequals(name, n)) return true;
    return false;
}

// ---- inline CONNECT ---------------------------------------------------------

/// An inline CONNECT either is answered here (refused or failed) or opens a
/// tunnel that the connection then carries.
struct InlineTunnel {
    OpenedUpstream opened;
    std::string host;
};
using InlineConnect = std::variant<Response, InlineTunnel>;

asio::awaitable<InlineConnect> handle_connect(const Request& req, UpstreamHandle upstream, BypassHandle bypass,
                                              BlocklistHandle blocklist) {
    auto authority = connect_authority(req.target());
    if (!authority) co_return respond(http::status::bad_request, "Bad Request");
    auto target = wire::split_target(*authority);

    if (blocklist->is_blocked(target.host)) {
        logger()->debug("[blocklist] Blocked CONNECT to {}", target.host);
        co_return respond(http::status::forbidden, "Blocked by DNS blocklist");
    }
    if (auto tracker = traffic_stats::get_traffic_tracker()) tracker->record_request(target.host, 0, 0);
    logger()->info("CONNECT {}:{} (upstream={})", target.host, target.port, upstream->redacted());

    const bool direct = upstream->is_direct() || bypass->should_bypass(target.host);
    // The direct dial needs the port the client wrote.
    if (direct && !target.port_written) {
        logger()->error("Failed to connect to {}: {}", *authority, "invalid socket address");
        co_return respond(http::status::bad_gateway, "Connection failed: invalid socket address");
    }
    auto opened = co_await open_upstream(target.host, target.port, upstream, direct, false);
    if (opened) co_return InlineTunnel{std::move(*opened), target.host};

    const auto& failure = opened.error();
    using Kind = OpenFailure::Kind;
    switch (failure.kind) {
        case Kind::direct:
            logger()->error("Failed to connect to {}: {}", *authority, failure.inline_text);
            co_return respond(http::status::bad_gateway, "Connection failed: " + failure.inline_text);
        case Kind::invalid_url: co_return respond(http::status::bad_gateway, "Invalid upstream URL");
        case Kind::unsupported: co_return respond(http::status::bad_gateway, "Unsupported upstream scheme");
        case Kind::socks:
            logger()->error("SOCKS connection failed: {}", failure.inline_text);
            co_return respond(http::status::bad_gateway, "SOCKS connection failed: " + failure.inline_text);
        case Kind::http_proxy:
        case Kind::tls:
            logger()->error("HTTP proxy CONNECT failed: {}", failure.inline_text);
            co_return respond(http::status::bad_gateway, "Proxy connection failed: " + failure.inline_text);
        case Kind::shadowsocks:
            // Worded as plain requests through the same upstream are.
            logger()->error("Shadowsocks connection failed: {}", failure.message);
            switch (failure.shadowsocks) {
                case ShadowsocksFailure::Kind::cipher:
                    co_return respond(http::status::bad_gateway, "Bad SS cipher: " + failure.inline_text);
                case ShadowsocksFailure::Kind::settings:
                    co_return respond(http::status::bad_gateway, "SS config error: " + failure.inline_text);
                case ShadowsocksFailure::Kind::missing_credentials:
                    co_return respond(http::status::bad_gateway, "SS config error: " + failure.message);
                default: co_return respond(http::status::bad_gateway, "SS connect: " + failure.inline_text);
            }
    }
    co_return respond(http::status::bad_gateway, "Proxy connection failed: " + failure.message);
}

// ---- plain HTTP through SOCKS4 ---------------------------------------------

/// `uri` is the request's target, read by `handle_http`.
asio::awaitable<Response> handle_http_via_socks4(const Request& req, const TargetUri& uri, const Upstream& up) {
    std::string domain = uri.host.value_or("unknown");
    auto proxy_host = up.proxy_host();
    auto proxy_port = up.proxy_port(UpstreamPath::plain_request);
    std::string dest_host = uri.host.value_or("localhost");
    std::uint16_t dest_port = uri.port.value_or(80);

    auto socket = co_await connect_tcp(proxy_host, proxy_port);
    if (!socket) {
        logger()->error("Failed to connect to SOCKS4 proxy {}:{}: {}", proxy_host, proxy_port, socket.error().message);
        co_return respond(http::status::bad_gateway, "Failed to connect to SOCKS4 proxy: " + socket.error().message);
    }
    auto io_text = [](const error_code& ec) { return ec == asio::error::eof ? std::string("early eof") : ec.message(); };

    auto request = wire::socks4a_connect_request(dest_host, dest_port);
    if (auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(request), use_tuple); ec) {
        logger()->error("Failed to send SOCKS4 CONNECT request: {}", io_text(ec));
        co_return respond(http::status::bad_gateway, "Failed to send SOCKS4 request: " + io_text(ec));
    }
    char reply[wire::SOCKS4_REPLY_SIZE];
    if (auto [ec, n] = co_await asio::async_read(*socket, asio::buffer(reply), use_tuple); ec) {
        logger()->error("Failed to read SOCKS4 response: {}", io_text(ec));
        co_return respond(http::status::bad_gateway, "Failed to read SOCKS4 response: " + io_text(ec));
    }
    if (static_cast<std::uint8_t>(reply[1]) != wire::SOCKS4_GRANTED) {
        logger()->error("SOCKS4 connection failed, response code: {}", static_cast<unsigned>(static_cast<std::uint8_t>(reply[1])));
        co_return respond(http::status::bad_gateway, "SOCKS4 connection failed");
    }

    std::string head = fmt::format("{} {} {}\r\n", std::string(req.method_string()), uri.path_and_query,
                                   req.version() == 11 ? "HTTP/1.1" : "HTTP/1.0");
    bool has_host = false;
    for (const auto& field : req) {
        auto name = wire::to_lower_ascii(field.name_string());
        if (name == "host") has_host = true;
        if (is_one_of(name, {"proxy-authorization", "proxy-connection", "proxy-authenticate", "content-length",
                             "transfer-encoding"}))
            continue;
        if (!wire::is_visible_ascii(field.value())) continue;
        head += fmt::format("{}: {}\r\n", name, std::string(field.value()));
    }
    if (!has_host) head += fmt::format("Host: {}:{}\r\n", dest_host, dest_port);
    const std::string& body = req.body();
    if (!body.empty()) head += fmt::format("Content-Length: {}\r\n", body.size());
    head += "\r\n";

    if (auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(head), use_tuple); ec) {
        logger()->error("Failed to send HTTP request through SOCKS4: {}", ec.message());
        co_return respond(http::status::bad_gateway, "Failed to send HTTP request: " + ec.message());
    }
    if (!body.empty()) {
        if (auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(body), use_tuple); ec) {
            logger()->error("Failed to send HTTP body through SOCKS4: {}", ec.message());
            co_return respond(http::status::bad_gateway, "Failed to send HTTP body: " + ec.message());
        }
    }

    std::string response;
    response.reserve(8192);
    char chunk[4096];
    std::optional<std::size_t> head_end;
    for (;;) {
        if (auto pos = response.find("\r\n\r\n"); pos != std::string::npos) {
            // An interim answer (a "100 Continue" to a forwarded Expect, early
            // hints) comes before the real one: drop it and read on.
            if (is_interim(wire::status_from_response(response))) {
                response.erase(0, pos + 4);
                continue;
            }
            head_end = pos + 4;
            break;
        }
        if (response.size() >= SOCKS4_HEAD_LIMIT) break;
        auto [ec, n] = co_await socket->async_read_some(asio::buffer(chunk), use_tuple);
        if (ec && ec != asio::error::eof) logger()->error("Error reading HTTP response from SOCKS4: {}", ec.message());
        if (ec || n == 0) break;
        response.append(chunk, n);
    }
    if (head_end && (req.method() == http::verb::head || !may_have_body(wire::status_from_response(response)))) {
        // Nothing follows the head: waiting for an announced length (or for
        // the end of a kept-alive connection) would hold the client forever.
        response.resize(*head_end);
    } else if (head_end) {
        auto info = wire::scan_response_head(std::string_view(response).substr(0, *head_end));
        if (info.content_length) {
            std::uint64_t want = *info.content_length;
            while (response.size() - *head_end < want) {
                auto [ec, n] = co_await socket->async_read_some(asio::buffer(chunk), use_tuple);
                if (ec || n == 0) break;
                auto missing = want - (response.size() - *head_end);
                response.append(chunk, std::min<std::uint64_t>(n, missing));
            }
        } else if (!info.chunked) {
            while (response.size() < SOCKS4_READ_TO_END_LIMIT) {
                auto [ec, n] = co_await socket->async_read_some(asio::buffer(chunk), use_tuple);
                if (ec || n == 0) break;
                response.append(chunk, n);
            }
        }
    }

    unsigned status = response.empty() ? 500 : wire::status_from_response(response);
    std::string response_body;
    if (auto pos = response.find("\r\n\r\n"); pos != std::string::npos) response_body = response.substr(pos + 4);
    if (auto tracker = traffic_stats::get_traffic_tracker())
        tracker->record_request(domain, body.size(), response_body.size());
    Response res{static_cast<http::status>(status), 11};
    res.body() = std::move(response_body);
    co_return res;
}

// ---- plain HTTP through Shadowsocks ----------------------------------------

/// Status of a raw response: the second word of its first line, 502 when
/// it is missing, unreadable or outside 100..999.
unsigned shadowsocks_status(std::string_view response) {
    if (response.empty()) return 502;
    auto eol = response.find('\n');
    std::string_view line = response.substr(0, eol);
    std::size_t i = 0;
    auto skip_space = [&] {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    };
    auto word = [&] {
        skip_space();
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        return line.substr(start, i - start);
    };
    word();
    std::string_view code = word();
    if (code.empty() || code.size() > 5) return 502;
    unsigned value = 0;
    for (char c : code) {
        if (c < '0' || c > '9') return 502;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 100 && value <= 999 ? value : 502;
}

asio::awaitable<Response> handle_http_via_shadowsocks(const Request& req, const TargetUri& uri,
                                                      const UpstreamUrl& url) {
    std::string host = uri.host.value_or("unknown");
    std::uint16_t port = uri.port.value_or(80);
    // The address header carries a bare IPv6 literal, not its URL brackets.
    std::string target = host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2)
                                                                                       : host;

    auto opened = co_await open_shadowsocks(url, target, port, false);
    if (auto* failure = std::get_if<ShadowsocksFailure>(&opened)) {
        switch (failure->kind) {
            case ShadowsocksFailure::Kind::cipher:
                co_return respond(http::status::bad_gateway, "Bad SS cipher: " + failure->text);
            case ShadowsocksFailure::Kind::settings:
                co_return respond(http::status::bad_gateway, "SS config error: " + failure->text);
            default: co_return respond(http::status::bad_gateway, "SS connect: " + failure->text);
        }
    }
    auto stream = std::move(std::get<std::unique_ptr<AsyncStream>>(opened));

    std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n",
                                   std::string(req.method_string()), uri.path_and_query, host);
    for (const auto& field : req) {
        auto name = wire::to_lower_ascii(field.name_string());
        // The body goes out with a length of its own below: the client's
        // framing headers would no longer describe it.
        if (is_one_of(name, {"host", "connection", "content-length", "transfer-encoding"})) continue;
        std::string value = wire::is_visible_ascii(field.value()) ? std::string(field.value()) : std::string();
        head += fmt::format("{}: {}\r\n", std::string(field.name_string()), value);
    }
    const std::string& body = req.body();
    if (!body.empty()) head += fmt::format("Content-Length: {}\r\n", body.size());
    head += "\r\n";
    std::string out = head + body;

    std::size_t written = 0;
    while (written < out.size()) {
        auto [ec, n] = co_await stream->write_some(asio::buffer(out.data() + written, out.size() - written));
        if (ec) co_return respond(http::status::bad_gateway, "SS write: " + ec.message());
        written += n;
    }

    std::string response;
    std::array<char, 16 * 1024> chunk{};
    for (;;) {
        auto [ec, n] = co_await stream->read_some(asio::buffer(chunk));
        if (ec == asio::error::eof) break;
        if (ec) {
            logger()->warn("SS read error (may be partial): {}", ec.message());
            break;
        }
        response.append(chunk.data(), n);
    }
    if (auto tracker = traffic_stats::get_traffic_tracker()) tracker->record_request(host, out.size(), response.size());

    // Interim answers (a "100 Continue" to a forwarded Expect, early hints)
    // come before the real one.
    std::string_view final_response = response;
    for (auto end = final_response.find("\r\n\r\n");
         end != std::string_view::npos && is_interim(shadowsocks_status(final_response));
         end = final_response.find("\r\n\r\n"))
        final_response.remove_prefix(end + 4);

    Response res{http::status::bad_gateway, 11};
    res.result(shadowsocks_status(final_response));
    if (auto end = final_response.find("\r\n\r\n"); end != std::string_view::npos)
        res.body() = std::string(final_response.substr(end + 4));
    co_return res;
}

// ---- plain HTTP forwarding ---------------------------------------------------

asio::awaitable<Response> handle_http(const Request& req, UpstreamHandle upstream, BypassHandle bypass,
                                      BlocklistHandle blocklist, HttpSession& session) {
    auto uri = read_target(req.target());
    std::string host = uri.host.value_or("unknown");
    if (blocklist->is_blocked(host)) {
        logger()->debug("[blocklist] Blocked HTTP request to {}", host);
        co_return respond(http::status::forbidden, "Blocked by DNS blocklist");
    }
    logger()->trace("Handling HTTP request: {} {} (host: {})", std::string(req.method_string()), std::string(req.target()),
                    debug_optional(uri.host));
    bool bypassed = bypass->should_bypass(host);

    std::optional<HttpClient> client;
    if (!bypassed && !upstream->is_direct()) {
        if (upstream->kind == UpstreamKind::shadowsocks)
            co_return co_await handle_http_via_shadowsocks(req, uri, *upstream->url);
        if (upstream->kind == UpstreamKind::socks4) co_return co_await handle_http_via_socks4(req, uri, *upstream);
        if (!upstream->http_client) {
            const auto& message = upstream->http_client.error().message;
            logger()->error("Failed to create proxy client: {}", message);
            co_return respond(http::status::bad_gateway, "Proxy configuration error: " + message);
        }
        client = *upstream->http_client;
    } else {
        client = HttpClient::direct();
    }

    auto method = std::string(req.method_string());
    if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE" && method != "HEAD" &&
        method != "PATCH")
        co_return respond(http::status::method_not_allowed, "Unsupported method");

    HttpRequest out;
    out.method = method;
    out.url = std::string(req.target());
    bool framed_body = false;
    for (const auto& field : req) {
        if (is_one_of(field.name_string(), {"proxy-authorization", "proxy-connection", "proxy-authenticate"})) continue;
        // The body is held whole and the client sends it with a length of
        // its own: a client's chunked marker would announce chunks that an
        // empty body never gets, leaving the origin waiting.
        if (field.name() == http::field::transfer_encoding) {
            framed_body = true;
            continue;
        }
        if (!wire::is_visible_ascii(field.value())) continue;
        out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    out.body = req.body();
    // A body announced empty stays announced (some origins refuse a PUT without a length).
    if (framed_body && out.body.empty() && !req.has_content_length()) out.headers.emplace_back("Content-Length", "0");
    auto request_bytes = out.body.size();

    auto answer = co_await client->send(std::move(out), session);
    if (answer && (answer->status < 100 || answer->status > 999))
        answer = make_error(fmt::format("invalid response status {}", answer->status));
    if (!answer) {
        logger()->error("Request failed: {}", answer.error().message);
        co_return respond(http::status::bad_gateway, "Request failed: " + answer.error().message);
    }
    if (auto tracker = traffic_stats::get_traffic_tracker())
        tracker->record_request(host, request_bytes, answer->body.size());

    Response res{static_cast<http::status>(answer->status), 11};
    bool head_request = method == "HEAD";
    for (auto& [name, value] : answer->headers) {
        if (!wire::is_visible_ascii(value)) continue;
        // Framing is ours: the body is held whole and sent with our own length.
        if (is_one_of(name, {"transfer-encoding", "connection", "keep-alive"})) continue;
        if (!head_request && is_one_of(name, {"content-length"})) continue;
        res.insert(name, value);
    }
    res.body() = std::move(answer->body);
    co_return res;
}

/// Watches a client connection while its request is out: when the client
/// hangs up (or its connection fails) the request is abandoned, so that its
/// upstream connection is closed at once rather than when the origin is
/// done. Bytes from the client (its next request) end the watch and stay in
/// the socket for the parser.
class HangupWatch {
public:
    HangupWatch(tcp::socket& client, HttpSession& session)
        : client_(client), state_(std::make_shared<State>(State{&session})) {
        check(client_, state_);
    }
    ~HangupWatch() {
        state_->session = nullptr;
        error_code ec;
        client_.cancel(ec);
    }
    HangupWatch(const HangupWatch&) = delete;
    HangupWatch& operator=(const HangupWatch&) = delete;

private:
    struct State {
        HttpSession* session;  ///< null once the watch is over
    };

    static void check(tcp::socket& client, const std::shared_ptr<State>& state) {
        char c;
        ssize_t n = ::recv(client.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            std::exchange(state->session, nullptr)->close();
            return;
        }
        client.async_wait(tcp::socket::wait_read, [&client, state](error_code ec) {
            // Over: the request is done, and `client` may be gone.
            if (!state->session) return;
            if (ec) {
                std::exchange(state->session, nullptr)->close();
                return;
            }
            check(client, state);
        });
    }

    tcp::socket& client_;
    std::shared_ptr<State> state_;
};

}  // namespace

asio::awaitable<void> serve_http(tcp::socket client, std::string prefix, UpstreamHandle upstream,
                                 BypassHandle bypass, BlocklistHandle blocklist,
                                 std::chrono::steady_clock::time_point first_head_by,
                                 std::chrono::milliseconds head_limit) {
    PrependReader<tcp::socket> stream(std::move(client), std::move(prefix));
    boost::beast::flat_buffer buffer;
    // Forwarded requests of this connection share their outgoing connections.
    HttpSession session;
    HeadDeadline deadline(stream.inner());
    auto head_by = first_head_by;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(HEADER_LIMIT);
        parser.body_limit(boost::none);
        // Each head has its time; a kept-alive connection's next head counts
        // from when the server waits for it.
        deadline.arm(head_by);
        auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        deadline.disarm();
        if (hec || deadline.expired()) co_return;
        // A client that waits for leave to send its body gets it at once; the
        // body is gathered here before the request is forwarded.
        if (boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
            if (auto [cec, cn] = co_await http::async_write(stream, go_on, use_tuple); cec) co_return;
        }
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (ec) co_return;
        Request req = parser.release();
        bool keep_alive = req.keep_alive();
        // Method names are case-sensitive, but a client that writes
        // "connect" means nothing else: it gets its tunnel too.
        bool connect = boost::beast::iequals(req.method_string(), "CONNECT");
        bool head_request = req.method() == http::verb::head;

        Response res;
        if (connect) {
            auto outcome = co_await handle_connect(req, upstream, bypass, blocklist);
            if (auto* tunnel = std::get_if<InlineTunnel>(&outcome)) {
                // The connection becomes the tunnel: bytes the client sent
                // behind the CONNECT head go to the destination first.
                std::string early = boost::beast::buffers_to_string(buffer.data());
                early += stream.take_rest();
                auto done = co_await relay_tunnel(std::move(stream.inner()), std::move(tunnel->opened),
                                                  std::move(early), std::move(tunnel->host));
                if (!done) logger()->warn("CONNECT tunnel ended with error: {}", done.error().message);
                co_return;
            }
            res = std::move(std::get<Response>(outcome));
        } else {
            HangupWatch watch(stream.inner(), session);
            res = co_await handle_http(req, upstream, bypass, blocklist, session);
        }
        res.version(req.version() == 10 ? 10 : 11);
        res.set(http::field::date, http_date());
        // Interim, 204 and 304 answers carry no body, whatever a peer sent
        // behind their head.
        if (!may_have_body(res.result_int())) res.body().clear();
        if (!(head_request && res.has_content_length())) res.prepare_payload();
        // The answer to HEAD is its head alone (its length tells what GET
        // would get): a body behind it would be read as the next response.
        if (head_request) res.body().clear();
        res.keep_alive(keep_alive);

        auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
        if (wec) co_return;
        if (!keep_alive) {
            stream.shutdown_write();
            co_return;
        }
        head_by = std::chrono::steady_clock::now() + head_limit;
    }
}

}  // namespace vespra::proxy_server

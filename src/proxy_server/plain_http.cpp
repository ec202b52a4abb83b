#include "proxy_server/plain_http.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include "common/debug_text.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "proxy_server/connectors.hpp"
#include "proxy_server/shadowsocks.hpp"
#include "proxy_server/wire.hpp"
#include "traffic_stats/live_tracker.hpp"

namespace vespra::proxy_server {
namespace {

namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
/// A piece of request body read from the browser before it goes on.
constexpr std::size_t REQUEST_PIECE = 64 * 1024;
/// Reads from a SOCKS4a or Shadowsocks stream, and the body bytes parsed
/// from them per step.
constexpr std::size_t STREAM_READ = 64 * 1024;

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get(log::SERVER);
    return l;
}

std::chrono::milliseconds env_ms(const char* name, std::chrono::milliseconds fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (*end != '\0' || v <= 0) return fallback;
    return std::chrono::milliseconds(v);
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
    if (u.has_port()) out.port = text::parse_u16(u.port());
    std::string pq(u.encoded_path());
    if (u.has_query()) {
        pq += '?';
        pq += u.encoded_query();
    }
    if (!pq.empty()) out.path_and_query = pq[0] == '/' ? pq : "/" + pq;
    return out;
}

// ---- headers --------------------------------------------------------------

/// The names a Connection header lists, lower case.
template <class Fields>
std::vector<std::string> connection_tokens(const Fields& fields) {
    std::vector<std::string> out;
    for (const auto& f : fields) {
        if (!text::iequals_ascii(f.name_string(), "connection")) continue;
        std::string_view v = f.value();
        while (!v.empty()) {
            auto comma = v.find(',');
            auto token = v.substr(0, comma);
            while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
            while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
            if (!token.empty()) out.push_back(text::lower_ascii(token));
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    return out;
}

/// Headers of one hop that never cross the proxy, in either direction:
/// the hop-by-hop set, every Proxy-* header, the names the Connection
/// header lists, and the framing each side sets for itself.
bool stays_on_its_hop(std::string_view name, const std::vector<std::string>& tokens) {
    static constexpr std::string_view HOP[] = {"connection", "keep-alive", "te", "trailer", "transfer-encoding",
                                               "upgrade", "content-length"};
    for (auto h : HOP)
        if (text::iequals_ascii(name, h)) return true;
    if (name.size() >= 6 && text::iequals_ascii(name.substr(0, 6), "proxy-")) return true;
    for (const auto& t : tokens)
        if (text::iequals_ascii(name, t)) return true;
    return false;
}

}  // namespace

HeaderList forwarded_request_headers(const http::fields& fields) {
    auto tokens = connection_tokens(fields);
    HeaderList out;
    for (const auto& f : fields) {
        if (stays_on_its_hop(f.name_string(), tokens)) continue;
        if (!wire::is_visible_ascii(f.value())) continue;
        out.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    return out;
}

AnswerFraming answer_framing(unsigned status, bool head_request, unsigned version,
                             std::optional<std::uint64_t> length, bool coded) {
    // A length beside a transfer coding means nothing (the coding wins).
    if (coded) length.reset();
    if (head_request || status < 200 || status == 204 || status == 304) return {Framing::head_only, length};
    if (length) return {Framing::sized, length};
    return {version == 11 ? Framing::chunked : Framing::close, std::nullopt};
}

namespace {

std::optional<std::uint64_t> read_length(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// ---- towards the browser ----------------------------------------------------

/// The one writer of forwarded answers, whatever path they came by: the
/// head as soon as it is known, then the body piece by piece, each write
/// finished before the next piece is taken (a slow browser slows the
/// origin, not the worker's memory).
class BrowserWriter {
public:
    BrowserWriter(tcp::socket& socket, unsigned version, bool keep_alive, bool head_request)
        : socket_(socket), version_(version), keep_alive_(keep_alive), head_request_(head_request) {}

    bool started() const noexcept { return started_; }
    bool keep_alive() const noexcept { return keep_alive_; }
    std::uint64_t body_bytes() const noexcept { return body_bytes_; }

    /// Writes the head of the origin's answer.
    asio::awaitable<error_code> head(unsigned status, std::string_view reason, const HeaderList& headers) {
        started_ = true;
        std::vector<std::string> tokens;
        std::optional<std::uint64_t> length;
        bool coded = false, dated = false;
        for (const auto& [name, value] : headers) {
            if (text::iequals_ascii(name, "connection")) {
                http::fields f;
                f.insert(http::field::connection, value);
                for (auto& t : connection_tokens(f)) tokens.push_back(std::move(t));
            } else if (text::iequals_ascii(name, "transfer-encoding")) {
                coded = true;
            } else if (text::iequals_ascii(name, "content-length")) {
                length = read_length(value);
            } else if (text::iequals_ascii(name, "date")) {
                dated = true;
            }
        }
        const auto decided = answer_framing(status, head_request_, version_, length, coded);
        framing_ = decided.framing;
        length = decided.length;
        const bool no_body = framing_ == Framing::head_only;
        if (framing_ == Framing::close) keep_alive_ = false;
        remaining_ = length.value_or(0);

        std::string text = fmt::format("HTTP/{}.{} {} ", version_ / 10, version_ % 10, status);
        text += reason.empty() ? std::string(http::obsolete_reason(static_cast<http::status>(status))) : reason;
        text += "\r\n";
        for (const auto& [name, value] : headers) {
            if (stays_on_its_hop(name, tokens) || !wire::is_visible_ascii(value)) continue;
            text += name;
            text += ": ";
            text += value;
            text += "\r\n";
        }
        if (!dated) text += "Date: " + http_date() + "\r\n";
        // HEAD and 304 keep the length of what GET would have sent.
        if (length && (framing_ == Framing::sized || (no_body && status != 204 && status >= 200)))
            text += fmt::format("Content-Length: {}\r\n", *length);
        if (framing_ == Framing::chunked) text += "Transfer-Encoding: chunked\r\n";
        if (!keep_alive_) text += "Connection: close\r\n";
        else if (version_ == 10) text += "Connection: keep-alive\r\n";
        text += "\r\n";
        co_return co_await write_all(socket_, text);
    }

    /// Writes body bytes; bytes beyond an announced length are dropped.
    asio::awaitable<error_code> body(std::string_view data) {
        if (data.empty() || framing_ == Framing::head_only) co_return error_code{};
        if (framing_ == Framing::sized) {
            if (data.size() > remaining_) data = data.substr(0, static_cast<std::size_t>(remaining_));
            if (data.empty()) co_return error_code{};
            remaining_ -= data.size();
        }
        body_bytes_ += data.size();
        if (framing_ == Framing::chunked) {
            auto size_line = fmt::format("{:x}\r\n", data.size());
            std::array<asio::const_buffer, 3> parts{asio::buffer(size_line), asio::buffer(data), asio::buffer("\r\n", 2)};
            auto [ec, n] = co_await asio::async_write(socket_, parts, use_tuple);
            co_return ec;
        }
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data), use_tuple);
        co_return ec;
    }

    /// Whether body bytes may be written by `write_now` (no framing of ours
    /// around them).
    bool plain_body() const noexcept { return framing_ == Framing::sized || framing_ == Framing::close; }

    /// Writes as much of `data` as the socket takes at once, never waiting;
    /// how many bytes went. Only between awaited writes, and only for a
    /// plain body.
    std::size_t write_now(const char* data, std::size_t n) noexcept {
        if (framing_ == Framing::sized && n > remaining_) return 0;  // the awaited path drops the excess
        ssize_t k = ::send(socket_.native_handle(), data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (k <= 0) return 0;  // full, or failed: the awaited path sees it
        if (framing_ == Framing::sized) remaining_ -= static_cast<std::uint64_t>(k);
        body_bytes_ += static_cast<std::uint64_t>(k);
        return static_cast<std::size_t>(k);
    }

    /// Ends the body; an error when the origin's answer ended short of its
    /// length (the browser must then see the connection end).
    asio::awaitable<error_code> end() {
        if (framing_ == Framing::chunked) {
            auto [ec, n] = co_await asio::async_write(socket_, asio::buffer("0\r\n\r\n", 5), use_tuple);
            co_return ec;
        }
        if (framing_ == Framing::sized && remaining_ > 0) co_return asio::error::make_error_code(asio::error::eof);
        co_return error_code{};
    }

private:
    tcp::socket& socket_;
    unsigned version_;
    bool keep_alive_;
    bool head_request_;
    bool started_ = false;
    Framing framing_ = Framing::head_only;
    std::uint64_t remaining_ = 0;
    std::uint64_t body_bytes_ = 0;
};

/// Reads the next piece of the request body from the browser.
asio::awaitable<std::pair<error_code, std::string>> read_body_piece(BrowserSide& b) {
    // The parser reads only as far as its buffer has room: after a head that
    // is a few hundred bytes. Room for a whole piece while a body is read
    // (given back when the request is done).
    b.buffer.reserve(REQUEST_PIECE);
    std::string piece(REQUEST_PIECE, '\0');
    auto& body = b.parser.get().body();
    body.data = piece.data();
    body.size = piece.size();
    auto [ec, n] = co_await http::async_read_some(b.stream, b.buffer, b.parser, use_tuple);
    if (ec == http::error::need_buffer) ec = {};
    piece.resize(piece.size() - body.size);
    body.data = nullptr;
    body.size = 0;
    co_return std::pair{ec, std::move(piece)};
}

// ---- waits of our own ---------------------------------------------------------

/// Watches one hop towards an origin or upstream for idleness: while a wait
/// on it is marked, no progress for the limit runs `on_idle` (which closes
/// the stream, so that the wait ends). Checked lazily: a byte moving costs
/// no timer operation.
class IdleWatch {
public:
    IdleWatch(asio::any_io_executor ex, std::chrono::milliseconds limit, std::function<void()> on_idle)
        : timer_(std::move(ex)), state_(std::make_shared<State>()) {
        state_->limit = limit;
        state_->on_idle = std::move(on_idle);
        arm(timer_, state_, limit);
    }
    ~IdleWatch() {
        state_->alive = false;
        timer_.cancel();
    }
    IdleWatch(const IdleWatch&) = delete;
    IdleWatch& operator=(const IdleWatch&) = delete;

    /// A wait on the hop begins (or the hop just moved bytes).
    void waiting() {
        state_->armed = true;
        state_->since = Clock::now();
    }
    /// The hop has nothing to do with the wait that follows (the browser's turn).
    void paused() { state_->armed = false; }
    bool fired() const noexcept { return state_->fired; }

private:
    struct State {
        bool alive = true, armed = false, fired = false;
        Clock::time_point since = Clock::now();
        std::chrono::milliseconds limit{};
        std::function<void()> on_idle;
    };
    static void arm(asio::steady_timer& timer, std::shared_ptr<State> state, Clock::duration after) {
        timer.expires_after(after);
        timer.async_wait([&timer, state](const error_code& ec) {
            if (ec || !state->alive) return;
            auto now = Clock::now();
            if (state->armed && now - state->since >= state->limit) {
                state->fired = true;
                state->on_idle();
                return;
            }
            arm(timer, state, state->armed ? state->since + state->limit - now : Clock::duration(state->limit));
        });
    }
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

/// Watches the browser while its request is out: when it hangs up (or its
/// connection fails) `on_hangup` abandons the request, so that the
/// connection towards the origin is closed at once rather than when the
/// origin is done. Bytes from the browser (its next request) end the watch
/// and stay in the socket for the parser.
class HangupWatch {
public:
    HangupWatch(tcp::socket& client, std::function<void()> on_hangup)
        : client_(client), state_(std::make_shared<State>(State{std::move(on_hangup), true})) {
        check(client_, state_);
    }
    ~HangupWatch() {
        state_->active = false;
        error_code ec;
        client_.cancel(ec);
    }
    HangupWatch(const HangupWatch&) = delete;
    HangupWatch& operator=(const HangupWatch&) = delete;

private:
    struct State {
        std::function<void()> on_hangup;
        bool active;  ///< false once the watch is over
    };

    static void hung_up(const std::shared_ptr<State>& state) {
        state->active = false;
        state->on_hangup();
    }

    static void check(tcp::socket& client, const std::shared_ptr<State>& state) {
        char c;
        ssize_t n = ::recv(client.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            hung_up(state);
            return;
        }
        client.async_wait(tcp::socket::wait_read, [&client, state](error_code ec) {
            // Over: the request is done, and `client` may be gone.
            if (!state->active) return;
            if (ec) {
                hung_up(state);
                return;
            }
            check(client, state);
        });
    }

    tcp::socket& client_;
    std::shared_ptr<State> state_;
};

// ---- one exchange ---------------------------------------------------------------

/// What every path of one request shares: the browser, its writer, and the
/// counts recorded when the exchange ends.
struct Exchange {
    BrowserSide& browser;
    BrowserWriter writer;
    std::string host;  ///< for the filters and the statistics
    std::uint64_t sent = 0;  ///< request body bytes passed on
    bool answered = false;   ///< an answer head came from the origin

    unsigned version() const { return browser.parser.get().version(); }
    bool head_request() const { return browser.parser.get().method() == http::verb::head; }

    /// Answers with a text of the proxy's own, unless a head went out
    /// already. True when the connection may go on.
    asio::awaitable<bool> fail(unsigned status, std::string_view body) {
        if (writer.started()) co_return false;
        bool keep = writer.keep_alive() && browser.parser.is_done();
        if (!co_await write_fixed_answer(browser.stream.inner(), version(), keep, head_request(), status, body))
            co_return false;
        co_return keep;
    }

    /// The exchange's end: the request and its body sizes, once.
    void record() const {
        if (!answered) return;
        if (auto tracker = traffic_stats::get_traffic_tracker()) tracker->record_request(host, sent, writer.body_bytes());
    }
};

// ---- the HTTP client path ----------------------------------------------------------

asio::awaitable<bool> forward_through_client(Exchange& x, const HttpClient& client, HttpSession& session) {
    auto& parser = x.browser.parser;
    const auto& req = parser.get();
    StreamedRequest out;
    out.method = std::string(req.method_string());
    out.url = std::string(req.target());
    out.headers = forwarded_request_headers(req);
    if (auto length = parser.content_length()) {
        out.body = BodyFraming::sized;
        out.body_size = *length;
    } else if (parser.chunked()) {
        out.body = BodyFraming::chunked;
    }

    auto started = co_await client.start(std::move(out), session);
    if (!started) {
        logger()->error("Request failed: {}", started.error().message);
        const std::string text = "Request failed: " + started.error().message;
        co_return co_await x.fail(502, text);
    }
    auto& exchange = **started;
    std::optional<HangupWatch> watch;
    auto watch_browser = [&] { watch.emplace(x.browser.stream.inner(), [&session] { session.close(); }); };
    if (parser.is_done()) watch_browser();

    for (;;) {
        auto event = co_await exchange.next();
        if (event.wants_body && !parser.is_done()) {
            auto [ec, piece] = co_await read_body_piece(x.browser);
            if (ec) {
                exchange.abandon();
                co_return false;
            }
            x.sent += piece.size();
            exchange.give_body(std::move(piece), parser.is_done());
            if (parser.is_done()) watch_browser();
        }
        if (event.head) {
            const auto& head = exchange.head();
            if (head.status < 100 || head.status > 999) {
                exchange.abandon();
                const auto text = fmt::format("Request failed: invalid response status {}", head.status);
                logger()->error("{}", text);
                co_return co_await x.fail(502, text);
            }
            x.answered = true;
            if (co_await x.writer.head(head.status, head.reason, head.headers)) {
                exchange.abandon();
                x.record();
                co_return false;
            }
            // Bulk bodies go from curl's buffer to the browser's socket while
            // this coroutine waits (both run on this connection's thread).
            if (x.writer.plain_body())
                exchange.direct_body([w = &x.writer](const char* d, std::size_t n) { return w->write_now(d, n); });
        }
        if (!event.data.empty()) {
            if (co_await x.writer.body(event.data)) {
                exchange.abandon();
                x.record();
                co_return false;
            }
        }
        if (event.done) break;
    }
    x.record();
    if (const auto& error = exchange.error()) {
        if (x.writer.started()) co_return false;  // cut short: the browser sees the end
        if (exchange.timed_out()) {
            logger()->warn("Request timed out: {}", *error);
            const std::string text = "Gateway Timeout: " + *error;
            co_return co_await x.fail(504, text);
        }
        logger()->error("Request failed: {}", *error);
        const std::string text = "Request failed: " + *error;
        co_return co_await x.fail(502, text);
    }
    if (co_await x.writer.end()) co_return false;
    co_return x.writer.keep_alive() && parser.is_done();
}

// ---- the stream path (SOCKS4a, Shadowsocks) ----------------------------------------

/// An opened stream, or the answer the browser gets instead (default
/// constructible: it is the result of a race).
struct StreamOpen {
    std::unique_ptr<AsyncStream> stream;
    unsigned status = 502;
    std::string refusal;
};

asio::awaitable<StreamOpen> open_socks4a(UpstreamHandle upstream, std::string dest_host, std::uint16_t dest_port) {
    const Upstream& up = *upstream;
    auto proxy_host = up.proxy_host();
    auto proxy_port = up.proxy_port(UpstreamPath::plain_request);
    StreamOpen out;
    auto socket = co_await connect_tcp(proxy_host, proxy_port, up.self_port);
    if (!socket) {
        logger()->error("Failed to connect to SOCKS4 proxy {}:{}: {}", proxy_host, proxy_port, socket.error().message);
        out.refusal = "Failed to connect to SOCKS4 proxy: " + socket.error().message;
        co_return out;
    }
    auto io_text = [](const error_code& ec) { return ec == asio::error::eof ? std::string("early eof") : ec.message(); };
    auto request = wire::socks4a_connect_request(dest_host, dest_port);
    if (auto ec = co_await write_all(*socket, request)) {
        logger()->error("Failed to send SOCKS4 CONNECT request: {}", io_text(ec));
        out.refusal = "Failed to send SOCKS4 request: " + io_text(ec);
        co_return out;
    }
    char reply[wire::SOCKS4_REPLY_SIZE];
    if (auto [ec, n] = co_await asio::async_read(*socket, asio::buffer(reply), use_tuple); ec) {
        logger()->error("Failed to read SOCKS4 response: {}", io_text(ec));
        out.refusal = "Failed to read SOCKS4 response: " + io_text(ec);
        co_return out;
    }
    if (static_cast<std::uint8_t>(reply[1]) != wire::SOCKS4_GRANTED) {
        logger()->error("SOCKS4 connection failed, response code: {}",
                        static_cast<unsigned>(static_cast<std::uint8_t>(reply[1])));
        out.refusal = "SOCKS4 connection failed";
        co_return out;
    }
    error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    out.stream = std::make_unique<TcpStream>(std::move(*socket));
    co_return out;
}

asio::awaitable<StreamOpen> open_shadowsocks_plain(UpstreamHandle upstream, std::string host, std::uint16_t port) {
    StreamOpen out;
    auto opened = co_await open_shadowsocks(*upstream->url, std::move(host), port, false);
    if (auto* failure = std::get_if<ShadowsocksFailure>(&opened)) {
        switch (failure->kind) {
            case ShadowsocksFailure::Kind::cipher: out.refusal = "Bad SS cipher: " + failure->text; break;
            case ShadowsocksFailure::Kind::settings: out.refusal = "SS config error: " + failure->text; break;
            default: out.refusal = "SS connect: " + failure->text; break;
        }
        co_return out;
    }
    out.stream = std::move(std::get<std::unique_ptr<AsyncStream>>(opened));
    co_return out;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(use_tuple);
}

/// Writes all of `bytes` to the upstream stream.
asio::awaitable<error_code> stream_write(AsyncStream& up, std::string_view bytes, IdleWatch& idle) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        idle.waiting();
        auto [ec, n] = co_await up.write_some(asio::buffer(bytes.data() + done, bytes.size() - done));
        if (ec) co_return ec;
        if (n == 0) co_return asio::error::make_error_code(asio::error::broken_pipe);
        done += n;
    }
    idle.waiting();
    co_return co_await up.flush();
}

/// The request written by hand, its answer read with Beast's parser and
/// streamed back; the stream is used for this one request.
asio::awaitable<bool> forward_over_stream(Exchange& x, AsyncStream& up, const TargetUri& uri, const std::string& host,
                                          std::uint16_t port) {
    auto& parser = x.browser.parser;
    const auto& req = parser.get();
    IdleWatch idle(co_await asio::this_coro::executor, plain_http_limits().idle, [&up] { up.close(); });

    std::string head = fmt::format("{} {} HTTP/1.1\r\n", std::string(req.method_string()), uri.path_and_query);
    bool has_host = false;
    for (const auto& [name, value] : forwarded_request_headers(req)) {
        if (text::iequals_ascii(name, "host")) has_host = true;
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    if (!has_host) head += port == 80 ? fmt::format("Host: {}\r\n", host) : fmt::format("Host: {}:{}\r\n", host, port);
    const bool chunked = !parser.content_length() && parser.chunked();
    if (auto length = parser.content_length()) head += fmt::format("Content-Length: {}\r\n", *length);
    else if (chunked) head += "Transfer-Encoding: chunked\r\n";
    head += "Connection: close\r\n\r\n";

    error_code sent_ec = co_await stream_write(up, head, idle);
    // The body as it comes; an origin that stops taking it may still have
    // answered (a refusal), which is read below.
    while (!sent_ec && !parser.is_done()) {
        idle.paused();
        auto [ec, piece] = co_await read_body_piece(x.browser);
        if (ec) co_return false;
        if (piece.empty()) continue;
        x.sent += piece.size();
        if (chunked) piece = fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
        sent_ec = co_await stream_write(up, piece, idle);
    }
    if (!sent_ec && chunked) sent_ec = co_await stream_write(up, "0\r\n\r\n", idle);
    if (idle.fired()) co_return co_await x.fail(504, "Gateway Timeout: the upstream took no data");

    HangupWatch watch(x.browser.stream.inner(), [&up] { up.close(); });
    std::optional<http::response_parser<http::buffer_body>> p;
    auto fresh = [&] {
        p.emplace();
        p->header_limit(HEAD_SIZE_LIMIT);
        p->body_limit(boost::none);
        p->eager(true);
        if (x.head_request()) p->skip(true);
    };
    fresh();
    std::string in;
    std::size_t in_pos = 0;
    std::string body(STREAM_READ, '\0');
    bool upstream_ended = false;
    for (;;) {
        error_code ec;
        std::size_t got = 0;  // body bytes this step parsed out
        if (in_pos < in.size()) {
            p->get().body().data = body.data();
            p->get().body().size = body.size();
            in_pos += p->put(asio::buffer(in.data() + in_pos, in.size() - in_pos), ec);
            got = body.size() - p->get().body().size;
            if (ec == http::error::need_buffer) ec = {};
        } else if (upstream_ended) {
            p->put_eof(ec);
        } else {
            ec = http::error::need_more;
        }
        if (ec && ec != http::error::need_more) {
            // A malformed answer, or one cut short.
            x.record();
            if (!x.writer.started()) logger()->error("Request failed: {}", ec.message());
            const std::string text = "Request failed: " + ec.message();
            co_return co_await x.fail(502, text);
        }
        if (p->is_header_done() && !x.writer.started()) {
            auto& res = p->get();
            unsigned status = res.result_int();
            if (status >= 100 && status < 200 && status != 101) {
                // An interim answer (our own "100 Continue" went out already).
                fresh();
                continue;
            }
            x.answered = true;
            HeaderList headers;
            for (const auto& f : res) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            idle.paused();
            if (co_await x.writer.head(status, res.reason(), headers)) {
                x.record();
                co_return false;
            }
        }
        if (got > 0) {
            idle.paused();
            if (co_await x.writer.body(std::string_view(body.data(), got))) {
                x.record();
                co_return false;
            }
        }
        if (p->is_done()) break;
        if (ec == http::error::need_more) {
            // Keep what is unparsed contiguous and read more behind it.
            in.erase(0, in_pos);
            in_pos = 0;
            std::size_t old = in.size();
            in.resize(old + STREAM_READ);
            idle.waiting();
            auto [rec, n] = co_await up.read_some(asio::buffer(in.data() + old, STREAM_READ));
            in.resize(old + n);
            if (rec == asio::error::eof) {
                upstream_ended = true;
                continue;
            }
            if (rec) {
                if (idle.fired()) {
                    logger()->warn("Request timed out: no data from the upstream");
                    x.record();
                    co_return co_await x.fail(504, "Gateway Timeout: no data from the origin");
                }
                if (!x.writer.started()) logger()->error("Request failed: {}", rec.message());
                x.record();
                const std::string text = "Request failed: " + rec.message();
                co_return co_await x.fail(502, text);
            }
        }
    }
    x.record();
    if (co_await x.writer.end()) co_return false;
    co_return x.writer.keep_alive() && parser.is_done() && !sent_ec;
}

asio::awaitable<bool> forward_via_stream(Exchange& x, UpstreamHandle upstream, const TargetUri& uri) {
    const bool socks4 = upstream->kind == UpstreamKind::socks4;
    std::string host = uri.host.value_or(socks4 ? "localhost" : "unknown");
    std::uint16_t port = uri.port.value_or(80);
    // The Shadowsocks address header carries a bare IPv6 literal.
    std::string target = !socks4 && host.size() > 2 && host.front() == '[' && host.back() == ']'
                             ? host.substr(1, host.size() - 2)
                             : host;
    auto limit = plain_http_limits().connect;
    std::variant<StreamOpen, std::monostate> raced;
    if (socks4)
        raced = co_await (open_socks4a(upstream, target, port) || sleep_for(limit));
    else
        raced = co_await (open_shadowsocks_plain(upstream, target, port) || sleep_for(limit));
    if (raced.index() == 1) {
        logger()->warn("Connecting through the upstream timed out after {} ms", limit.count());
        const auto text = fmt::format("Gateway Timeout: no connection within {} ms", limit.count());
        co_return co_await x.fail(504, text);
    }
    auto opened = std::move(std::get<0>(raced));
    if (!opened.stream) co_return co_await x.fail(opened.status, opened.refusal);
    co_return co_await forward_over_stream(x, *opened.stream, uri, host, port);
}

}  // namespace

const HttpLimits& plain_http_limits() {  // upstream.hpp
    static const HttpLimits limits = [] {
        HttpLimits l;
        l.connect = env_ms("VESPRA_CONNECT_TIMEOUT_MS", l.connect);
        l.idle = env_ms("VESPRA_IDLE_TIMEOUT_MS", l.idle);
        return l;
    }();
    return limits;
}

asio::awaitable<bool> write_fixed_answer(tcp::socket& client, unsigned version, bool keep_alive, bool head_request,
                                         unsigned status, std::string_view body) {
    std::string text = fmt::format("HTTP/1.{} {} {}\r\nDate: {}\r\nContent-Length: {}\r\n", version == 10 ? 0 : 1, status,
                                   std::string(http::obsolete_reason(static_cast<http::status>(status))), http_date(),
                                   body.size());
    if (!keep_alive) text += "Connection: close\r\n";
    else if (version == 10) text += "Connection: keep-alive\r\n";
    text += "\r\n";
    if (!head_request) text += body;
    co_return !co_await write_all(client, text);
}

asio::awaitable<bool> forward_plain_request(BrowserSide browser, UpstreamHandle upstream, BypassHandle bypass,
                                            BlocklistHandle blocklist, HttpSession& session) {
    const auto& req = browser.parser.get();
    const unsigned version = req.version() == 10 ? 10 : 11;
    Exchange x{browser, BrowserWriter(browser.stream.inner(), version, req.keep_alive(), req.method() == http::verb::head),
               {}};
    auto uri = read_target(req.target());
    x.host = uri.host.value_or("unknown");
    if (blocklist->is_blocked(x.host)) {
        logger()->debug("[blocklist] Blocked HTTP request to {}", x.host);
        co_return co_await x.fail(403, "Blocked by DNS blocklist");
    }
    logger()->trace("Handling HTTP request: {} {} (host: {})", std::string(req.method_string()), std::string(req.target()),
                    debug_optional(uri.host));
    // A request for this proxy's own address would come straight back in.
    if (uri.host && (upstream->is_self(*uri.host, uri.port.value_or(80)) ||
                     (!uri.port && upstream->is_self(*uri.host, 443)))) {
        logger()->warn("Refusing a request to this proxy's own address: {}", x.host);
        co_return co_await x.fail(502, "Connection failed: " + std::string(SELF_CONNECT_TEXT));
    }
    const bool bypassed = bypass->should_bypass(x.host);

    const HttpClient* client = nullptr;
    static const HttpClient direct = [] {
        auto c = HttpClient::direct();
        c.limits(plain_http_limits());
        return c;
    }();
    if (!bypassed && !upstream->is_direct()) {
        if (upstream->kind == UpstreamKind::shadowsocks || upstream->kind == UpstreamKind::socks4)
            co_return co_await forward_via_stream(x, upstream, uri);
        if (!upstream->http_client) {
            const auto& message = upstream->http_client.error().message;
            logger()->error("Failed to create proxy client: {}", message);
            const std::string text = "Proxy configuration error: " + message;
            co_return co_await x.fail(502, text);
        }
        client = &*upstream->http_client;
    } else {
        client = &direct;
    }

    auto method = req.method_string();
    if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE" && method != "HEAD" &&
        method != "PATCH")
        co_return co_await x.fail(405, "Unsupported method");
    co_return co_await forward_through_client(x, *client, session);
}

}  // namespace vespra::proxy_server

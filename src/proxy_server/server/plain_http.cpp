#include "proxy_server/server/plain_http.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include "common/base64.hpp"
#include "common/debug_text.hpp"
#include "common/logging.hpp"
#include "common/socket_drain.hpp"
#include "common/text.hpp"
#include "proxy_server/server/connectors.hpp"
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
/// Reads from a next hop, and the body bytes parsed from them per step.
constexpr std::size_t HOP_READ = HopPool::READ_BUFFER;
/// A body this long (or longer) of a known length from a plain socket goes
/// through the kernel's splice path; shorter ones are copied.
constexpr std::uint64_t SPLICE_BODY_FROM = 256 * 1024;
/// Pipe capacity asked for on the splice path.
constexpr std::size_t SPLICE_PIPE = 1024 * 1024;
/// How long a browser whose upload was cut short by an early answer may
/// go on sending (its bytes dropped) before its connection is closed:
/// closing with its bytes unread would reset the connection and could
/// destroy the answer before the browser reads it.
constexpr auto LINGER_AFTER_EARLY_ANSWER = std::chrono::seconds(2);
/// How soon after its last answer a kept connection is reused unchecked by
/// a request that may be sent again.
constexpr auto SKIP_IDLE_CHECK_WITHIN = std::chrono::milliseconds(500);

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

bool unreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

/// The usual absolute target, "http://host[:port][/path][?query]" with a
/// host name or IPv4 literal and only plain characters, read by hand: for
/// such a target the general parser gives the same. Nothing otherwise.
std::optional<RequestTarget> read_plain_target(std::string_view target) {
    RequestTarget out;
    std::string_view rest;
    if (target.size() > 7 && text::iequals_ascii(target.substr(0, 7), "http://")) {
        out.scheme = "http";
        rest = target.substr(7);
    } else if (target.size() > 8 && text::iequals_ascii(target.substr(0, 8), "https://")) {
        out.scheme = "https";
        out.tls = true;
        rest = target.substr(8);
    } else {
        return std::nullopt;
    }
    const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view path_and_query = rest.substr(authority_end);
    std::string_view host = authority;
    out.origin.port = out.tls ? 443 : 80;
    if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        auto port = authority.substr(colon + 1);
        if (port.empty() || port.size() > 5) return std::nullopt;
        for (char c : port)
            if (c < '0' || c > '9') return std::nullopt;
        auto value = text::parse_u16(port);
        if (!value) return std::nullopt;
        out.origin.port = *value;
        out.port_written = true;
    }
    if (host.empty()) return std::nullopt;
    for (char c : host)
        if (!unreserved(c)) return std::nullopt;
    for (std::size_t i = 0; i < path_and_query.size(); ++i) {
        const char c = path_and_query[i];
        if (unreserved(c) || std::string_view("!$&'()*+,;=:@/?").find(c) != std::string_view::npos) continue;
        if (c == '%' && i + 2 < path_and_query.size() && hex_digit(path_and_query[i + 1]) &&
            hex_digit(path_and_query[i + 2])) {
            i += 2;
            continue;
        }
        return std::nullopt;  // a fragment, or anything the general parser must judge
    }
    out.host = std::string(host);
    out.has_host = true;
    out.origin.host = out.host;
    if (!path_and_query.empty())
        out.path_and_query = path_and_query[0] == '/' ? std::string(path_and_query) : "/" + std::string(path_and_query);
    return out;
}
}  // namespace

RequestTarget read_target(std::string_view target) {
    if (auto plain = read_plain_target(target)) return std::move(*plain);
    RequestTarget out;
    // Only the scheme and the authority are parsed. The path and query go
    // on as the client wrote them: browsers leave bytes unescaped that RFC
    // 3986 does not allow there (a query's brackets, braces and pipes, a
    // lone percent sign, raw UTF-8), and the origin judges them. A fragment
    // stays behind; a space or a control byte is no target.
    std::string_view head = target, path_and_query;
    if (const auto scheme_end = target.find("://"); scheme_end != std::string_view::npos) {
        if (const auto authority_end = target.find_first_of("/?#", scheme_end + 3);
            authority_end != std::string_view::npos) {
            head = target.substr(0, authority_end);
            path_and_query = target.substr(authority_end);
            path_and_query = path_and_query.substr(0, path_and_query.find('#'));
        }
    }
    for (char c : path_and_query)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return out;
    auto parsed = boost::urls::parse_uri(head);
    if (!parsed) return out;
    auto& u = *parsed;
    out.scheme = text::lower_ascii(u.scheme());
    out.tls = out.scheme == "https";
    out.origin.port = out.tls ? 443 : 80;
    if (u.has_authority() && !u.encoded_host().empty()) {
        out.host = std::string(u.encoded_host());
        out.has_host = true;
    }
    if (u.has_port()) {
        if (auto p = text::parse_u16(u.port())) {
            out.origin.port = *p;
            out.port_written = true;
        }
    }
    out.origin.host = out.host;
    if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']')
        out.origin.host = out.host.substr(1, out.host.size() - 2);
    if (!path_and_query.empty())
        out.path_and_query = path_and_query[0] == '/' ? std::string(path_and_query) : "/" + std::string(path_and_query);
    return out;
}

namespace {

// ---- headers --------------------------------------------------------------

/// The names a message's Connection headers list, read in place from
/// their values (which must outlive it).
class ConnectionNames {
public:
    void add(std::string_view value) {
        if (count_ < first_.size()) first_[count_++] = value;
        else more_.push_back(value);
    }
    /// True when a value lists `name` (any case).
    bool contains(std::string_view name) const {
        for (std::size_t i = 0; i < count_; ++i)
            if (lists(first_[i], name)) return true;
        for (auto v : more_)
            if (lists(v, name)) return true;
        return false;
    }

private:
    static bool lists(std::string_view v, std::string_view name) {
        return wire::any_list_element(v, [name](std::string_view e) { return text::iequals_ascii(e, name); });
    }
    std::array<std::string_view, 2> first_{};
    std::size_t count_ = 0;
    std::vector<std::string_view> more_;
};

/// The names the Connection headers list.
template <class Fields>
ConnectionNames connection_tokens(const Fields& fields) {
    ConnectionNames out;
    for (const auto& f : fields)
        if (text::iequals_ascii(f.name_string(), "connection")) out.add(f.value());
    return out;
}

/// Headers of one hop that never cross the proxy, in either direction:
/// the hop-by-hop set, every Proxy-* header, the names the Connection
/// header lists, and the framing each side sets for itself.
bool stays_on_its_hop(std::string_view name, const ConnectionNames& tokens) {
    static constexpr std::string_view HOP[] = {"connection", "keep-alive", "te", "trailer", "transfer-encoding",
                                               "upgrade", "content-length"};
    for (auto h : HOP)
        if (text::iequals_ascii(name, h)) return true;
    if (name.size() >= 6 && text::iequals_ascii(name.substr(0, 6), "proxy-")) return true;
    return tokens.contains(name);
}

}  // namespace

HeaderViews forwarded_request_headers(const http::fields& fields) {
    auto tokens = connection_tokens(fields);
    HeaderViews out;
    out.reserve(16);
    for (const auto& f : fields) {
        if (stays_on_its_hop(f.name_string(), tokens)) continue;
        if (!wire::is_field_value_text(f.value())) continue;
        out.emplace_back(f.name_string(), f.value());
    }
    return out;
}

ReadAhead::~ReadAhead() { unwatch(); }

void ReadAhead::start() {
    if (!state_) state_ = std::make_shared<State>();
    if (state_->out || state_->done) return;
    state_->out = true;
    // Tried at once, then left to the reactor: the read that a kept
    // connection's next head needs anyway.
    client_.async_receive(asio::buffer(state_->room), [state = state_](error_code ec, std::size_t n) {
        state->out = false;
        state->done = true;
        state->got = n;
        state->ec = n > 0 ? error_code{} : (ec ? ec : asio::error::make_error_code(asio::error::eof));
        // Closed or cancelled here is no hang-up of the browser's.
        if (n == 0 && state->on_hangup && ec != asio::error::operation_aborted) {
            auto hang_up = std::move(state->on_hangup);
            state->on_hangup = nullptr;
            hang_up();
        }
        if (auto waiter = std::move(state->waiter)) waiter->complete(error_code{});
    });
}

void ReadAhead::watch(std::function<void()> on_hangup) {
    if (!state_) return;
    if (state_->out) {
        state_->on_hangup = std::move(on_hangup);
        return;
    }
    if (state_->done && state_->got == 0 && state_->ec != asio::error::operation_aborted) on_hangup();
}

void ReadAhead::unwatch() noexcept {
    if (state_) state_->on_hangup = nullptr;
}

error_code ReadAhead::take(boost::beast::flat_buffer& buffer) {
    if (!state_ || !state_->done) return {};
    if (state_->got == 0) return state_->ec;
    state_->done = false;
    auto room = buffer.prepare(state_->got);
    std::memcpy(room.data(), state_->room.data(), state_->got);
    buffer.commit(state_->got);
    state_->got = 0;
    return {};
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

std::optional<std::uint64_t> read_length(std::string_view value) {
    const std::string_view digits = text::trim_ascii(value);
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

/// A header line's name and value, from a list of ours or a parser's fields.
std::string_view field_name(const HeaderList::value_type& f) { return f.first; }
std::string_view field_value(const HeaderList::value_type& f) { return f.second; }
template <class Field>
std::string_view field_name(const Field& f) { return f.name_string(); }
template <class Field>
std::string_view field_value(const Field& f) { return f.value(); }

/// The transfer codings an answer's body carries beyond its framing, in
/// the order the origin applied them: "gzip" for "gzip, chunked" (the
/// parser takes off the chunked framing, not the codings before it) and
/// for "gzip" alone (the body then ends with the connection). "identity",
/// from older origins, codes nothing.
void add_codings(std::vector<std::string_view>& codings, std::string_view value) {
    wire::any_list_element(value, [&codings](std::string_view coding) {
        if (!text::iequals_ascii(coding, "identity")) codings.push_back(coding);
        return false;
    });
}
std::string carried_codings(std::vector<std::string_view>& codings) {
    if (!codings.empty() && text::iequals_ascii(codings.back(), "chunked")) codings.pop_back();
    std::string out;
    for (auto c : codings) {
        if (!out.empty()) out += ", ";
        out += c;
    }
    return out;
}

/// Appends a number in decimal (or hexadecimal).
void append_number(std::string& out, std::uint64_t n, int base = 10) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n, base).ptr;
    out.append(digits, end);
}

/// The header lines of `headers` that may cross the proxy.
template <class Fields>
void append_fields(std::string& out, const Fields& headers, const ConnectionNames& tokens) {
    for (const auto& f : headers) {
        const std::string_view name = field_name(f), value = field_value(f);
        if (stays_on_its_hop(name, tokens) || !wire::is_field_value_text(value) || !wire::is_visible_ascii(name))
            continue;
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
}

// ---- towards the browser ----------------------------------------------------

/// The one writer of forwarded answers: the head as soon as it is known
/// (held back to go out with the first body bytes), then the body piece by
/// piece, each write finished before the next piece is taken (a slow
/// browser slows the origin, not the worker's memory).
class BrowserWriter {
public:
    BrowserWriter(tcp::socket& socket, unsigned version, bool keep_alive, bool head_request)
        : socket_(socket), version_(version), keep_alive_(keep_alive), head_request_(head_request) {}

    bool started() const noexcept { return started_; }
    bool keep_alive() const noexcept { return keep_alive_; }
    std::uint64_t body_bytes() const noexcept { return body_bytes_; }
    /// The connection ends after this answer (decided before its head).
    void close_after() noexcept { keep_alive_ = false; }

    /// An interim answer (100 Continue, 103), passed on at once to an
    /// HTTP/1.1 browser; an HTTP/1.0 browser never sees one.
    template <class Fields>
    asio::awaitable<error_code> interim(unsigned status, std::string_view reason, const Fields& headers) {
        if (version_ != 11) co_return error_code{};
        std::string text = "HTTP/1.1 ";
        append_number(text, status);
        text += ' ';
        text += reason;
        text += "\r\n";
        append_fields(text, headers, {});
        text += "\r\n";
        co_return co_await write_all(socket_, text);
    }

    /// Takes the head of the origin's answer; it goes out with the body's
    /// first bytes, or at the end. A body whose transfer codings the browser
    /// cannot be told of is refused: the reason comes back, and nothing is
    /// written (an HTTP/1.0 browser knows no transfer codings).
    template <class Fields>
    std::string head(unsigned status, std::string_view reason, const Fields& headers) {
        // Three digits that read below 100 form no status line to pass on.
        if (status < 100) return fmt::format("the answer's status code ({:03}) is out of range", status);
        ConnectionNames tokens;
        std::optional<std::uint64_t> length;
        bool coded = false, dated = false;
        std::vector<std::string_view> coding_list;
        for (const auto& f : headers) {
            const std::string_view name = field_name(f), value = field_value(f);
            if (text::iequals_ascii(name, "connection")) {
                tokens.add(value);
            } else if (text::iequals_ascii(name, "transfer-encoding")) {
                coded = true;
                add_codings(coding_list, value);
            } else if (text::iequals_ascii(name, "content-length")) {
                length = read_length(value);
            } else if (text::iequals_ascii(name, "date")) {
                dated = true;
            }
        }
        const auto decided = answer_framing(status, head_request_, version_, length, coded);
        // The codings a body still carries once de-chunked travel with it,
        // or its bytes would reach the browser coded and unsaid.
        const std::string codings = coded ? carried_codings(coding_list) : std::string();
        if (!codings.empty() && decided.framing != Framing::head_only) {
            if (!wire::is_visible_ascii(codings)) return "the answer's transfer coding is unreadable";
            if (decided.framing != Framing::chunked)
                return "the answer's transfer coding (" + codings + ") cannot be passed to an HTTP/1.0 client";
        }
        started_ = true;
        framing_ = decided.framing;
        length = decided.length;
        const bool no_body = framing_ == Framing::head_only;
        if (framing_ == Framing::close) keep_alive_ = false;
        remaining_ = length.value_or(0);

        std::string& text = pending_;
        text.clear();
        text.reserve(512);
        text += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
        append_number(text, status);
        text += ' ';
        if (reason.empty() || !wire::is_visible_ascii(reason)) text += http::obsolete_reason(static_cast<http::status>(status));
        else text += reason;
        text += "\r\n";
        append_fields(text, headers, tokens);
        if (!dated) {
            text += "Date: ";
            text += http_date();
            text += "\r\n";
        }
        // HEAD and 304 keep the length of what GET would have sent.
        if (length && (framing_ == Framing::sized || (no_body && status != 204 && status >= 200))) {
            text += "Content-Length: ";
            append_number(text, *length);
            text += "\r\n";
        }
        if (framing_ == Framing::chunked) {
            text += "Transfer-Encoding: ";
            if (!codings.empty()) {
                text += codings;
                text += ", ";
            }
            text += "chunked\r\n";
        }
        if (!keep_alive_) text += "Connection: close\r\n";
        else if (version_ == 10) text += "Connection: keep-alive\r\n";
        text += "\r\n";
        return {};
    }

    /// Writes body bytes (after the held head); bytes beyond an announced
    /// length are dropped.
    asio::awaitable<error_code> body(std::string_view data) {
        if (framing_ == Framing::head_only) data = {};
        if (framing_ == Framing::sized) {
            if (data.size() > remaining_) data = data.substr(0, static_cast<std::size_t>(remaining_));
            remaining_ -= data.size();
        }
        if (data.empty()) co_return error_code{};
        body_bytes_ += data.size();
        std::string size_line;
        if (framing_ == Framing::chunked) {
            append_number(size_line, data.size(), 16);
            size_line += "\r\n";
        }
        std::array<asio::const_buffer, 4> parts{asio::buffer(pending_), asio::buffer(size_line), asio::buffer(data),
                                                asio::buffer("\r\n", framing_ == Framing::chunked ? 2 : 0)};
        // Straight into the socket's buffer while it has room (the usual
        // case); the rest through the reactor.
        std::size_t total = 0;
        std::array<iovec, 4> io{};
        for (std::size_t i = 0; i < parts.size(); ++i) {
            io[i].iov_base = const_cast<void*>(parts[i].data());
            io[i].iov_len = parts[i].size();
            total += parts[i].size();
        }
        msghdr msg{};
        msg.msg_iov = io.data();
        msg.msg_iovlen = io.size();
        ssize_t k;
        do {
            k = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (k < 0 && errno == EINTR);
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            pending_.clear();
            co_return error_code(errno, asio::error::get_system_category());
        }
        std::size_t sent = k > 0 ? static_cast<std::size_t>(k) : 0;
        error_code ec;
        if (sent < total) {
            std::string rest;
            rest.reserve(total - sent);
            std::size_t skip = sent;
            for (const auto& part : parts) {
                std::string_view bytes(static_cast<const char*>(part.data()), part.size());
                if (skip >= bytes.size()) {
                    skip -= bytes.size();
                    continue;
                }
                rest.append(bytes.substr(skip));
                skip = 0;
            }
            pending_.clear();
            ec = co_await write_all(socket_, rest);
        }
        pending_.clear();
        co_return ec;
    }

    /// A body of a known length that goes out unframed (the bulk path).
    bool plain_sized() const noexcept { return framing_ == Framing::sized; }
    /// A body that the end of the connection ends.
    bool close_delimited() const noexcept { return framing_ == Framing::close; }
    std::uint64_t remaining() const noexcept { return remaining_; }
    /// Body bytes written to the socket by someone else.
    void moved(std::uint64_t n) noexcept {
        remaining_ -= std::min(n, remaining_);
        body_bytes_ += n;
    }

    /// Writes the held head, if any (an answer cut short: the browser sees
    /// what came and then the end of the connection).
    asio::awaitable<error_code> flush() {
        if (pending_.empty()) co_return error_code{};
        auto ec = co_await write_all(socket_, pending_);
        pending_.clear();
        co_return ec;
    }

    /// Ends the body, with the origin's trailers for a chunked answer; an
    /// error when the answer ended short of its length (the browser must
    /// then see the connection end).
    asio::awaitable<error_code> end(const HeaderList& trailers) {
        std::string text = std::move(pending_);
        pending_.clear();
        if (framing_ == Framing::chunked) {
            text += "0\r\n";
            append_fields(text, trailers, {});
            text += "\r\n";
        }
        if (!text.empty())
            if (auto ec = co_await write_all(socket_, text)) co_return ec;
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
    std::string pending_;  ///< the head, until body bytes go with it
};

/// Reads the next piece of the request body from the browser.
asio::awaitable<std::pair<error_code, std::string>> read_body_piece(BrowserSide& b) {
    // The parser reads only as far as its buffer has room: after a head that
    // is a few hundred bytes. Room for a whole piece while a body is read
    // (given back when the request is done).
    b.buffer.reserve(REQUEST_PIECE);
    std::unique_ptr<char[]> room(new char[REQUEST_PIECE]);  // not cleared: only what is read is used
    auto& body = b.parser.get().body();
    body.data = room.get();
    body.size = REQUEST_PIECE;
    // The parser takes nothing of a chunk size line or of the trailers until
    // they end, and reads on meanwhile: the buffer is bounded for this read
    // (a head's limit beyond one piece), and a body that outgrows it is
    // broken off rather than held.
    const std::size_t unbounded = b.buffer.max_size();
    b.buffer.max_size(std::max<std::size_t>(b.buffer.size(), HEAD_SIZE_LIMIT) + REQUEST_PIECE);
    auto [ec, n] = co_await http::async_read_some(b.stream, b.buffer, b.parser, use_tuple);
    b.buffer.max_size(unbounded);
    if (ec == http::error::need_buffer) ec = {};
    std::string piece(room.get(), REQUEST_PIECE - body.size);
    body.data = nullptr;
    body.size = 0;
    co_return std::pair{ec, std::move(piece)};
}

// ---- waits of our own ---------------------------------------------------------

/// The idle limit of one next hop: no progress on it for the limit, while
/// nothing excuses it, closes it (so that every wait on it ends). Waits on
/// the browser (its body, its reading of the answer) excuse the hop.
/// Checked lazily: a byte moving costs no timer operation.
class HopIdle {
public:
    HopIdle(asio::any_io_executor ex, std::chrono::milliseconds limit, AsyncStream& hop)
        : timer_(std::move(ex)), state_(std::make_shared<State>()) {
        state_->limit = limit;
        state_->hop = &hop;
        arm(timer_, state_, limit);
    }
    ~HopIdle() {
        state_->alive = false;
        timer_.cancel();
    }
    HopIdle(const HopIdle&) = delete;
    HopIdle& operator=(const HopIdle&) = delete;

    /// The hop just moved bytes.
    void progress() { state_->since = Clock::now(); }
    bool fired() const noexcept { return state_->fired; }

    /// Excuses the hop while it lives.
    class Excuse {
    public:
        explicit Excuse(std::shared_ptr<void> state) : state_(std::move(state)) {}
        Excuse(Excuse&&) = default;
        Excuse& operator=(Excuse&&) = delete;
        ~Excuse() {
            if (!state_) return;
            auto* s = static_cast<State*>(state_.get());
            --s->excused;
            s->since = Clock::now();
        }

    private:
        std::shared_ptr<void> state_;
    };
    Excuse excuse() {
        ++state_->excused;
        return Excuse(state_);
    }

private:
    struct State {
        bool alive = true, fired = false;
        int excused = 0;
        Clock::time_point since = Clock::now();
        std::chrono::milliseconds limit{};
        AsyncStream* hop = nullptr;
    };
    static void arm(asio::steady_timer& timer, std::shared_ptr<State> state, Clock::duration after) {
        timer.expires_after(after);
        timer.async_wait([&timer, state](const error_code& ec) {
            if (ec || !state->alive) return;
            auto now = Clock::now();
            if (state->excused == 0 && now - state->since >= state->limit) {
                state->fired = true;
                state->hop->close();
                return;
            }
            arm(timer, state,
                state->excused ? Clock::duration(state->limit) : state->since + state->limit - now);
        });
    }
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

/// Watches the browser while its request is out, through the read of its
/// next bytes: when it hangs up (or its connection fails) `on_hangup`
/// abandons the request, so that the connection towards the origin is
/// closed at once rather than when the origin is done. Bytes from the
/// browser (its next request) end the watch and wait for the parser.
class HangupWatch {
public:
    HangupWatch(ReadAhead& ahead, std::function<void()> on_hangup) : ahead_(ahead) {
        ahead_.start();
        ahead_.watch(std::move(on_hangup));
    }
    ~HangupWatch() { ahead_.unwatch(); }
    HangupWatch(const HangupWatch&) = delete;
    HangupWatch& operator=(const HangupWatch&) = delete;

private:
    ReadAhead& ahead_;
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(use_tuple);
}

/// True while an idle connection has neither closed nor sent anything.
bool still_idle(AsyncStream& stream) {
    tcp::socket* socket = stream.lowest_socket();
    if (!socket || !socket->is_open()) return false;
    char c;
    ssize_t n = ::recv(socket->native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// ---- one exchange ---------------------------------------------------------------

/// What every step of one request shares: the browser, its writer, and the
/// counts recorded when the exchange ends.
struct Exchange {
    BrowserSide& browser;
    BrowserWriter writer;
    std::string host;  ///< for the filters and the statistics
    std::uint64_t sent = 0;  ///< request body bytes passed on
    bool answered = false;   ///< an answer head came from the origin
    bool recorded = false;
    HopPool* pool = nullptr;  ///< lends read buffers; may be null

    unsigned version() const { return browser.parser.get().version() == 10 ? 10 : 11; }
    bool head_request() const { return browser.parser.get().method() == http::verb::head; }

    /// Answers with a text of the proxy's own, unless a head went out
    /// already (then the browser sees the connection end). True when the
    /// connection may go on.
    asio::awaitable<bool> fail(unsigned status, std::string_view body) {
        if (writer.started()) {
            co_await writer.flush();
            // A body that runs to the end of the connection: a clean end
            // would pass the cut body for a whole one. The browser is reset
            // once it has taken what came.
            if (writer.close_delimited()) co_await net::reset_once_taken(browser.stream.inner());
            co_return false;
        }
        bool keep = writer.keep_alive() && browser.parser.is_done();
        if (!co_await write_fixed_answer(browser.stream.inner(), version(), keep, head_request(), status, body))
            co_return false;
        co_return keep;
    }

    /// The exchange's end: the request and its body sizes, once.
    void record() {
        if (!answered || recorded) return;
        recorded = true;
        if (auto tracker = traffic_stats::get_traffic_tracker()) tracker->record_request(host, sent, writer.body_bytes());
    }
};

/// The request body's way to the next hop, beside the answer's way back.
struct Upload {
    explicit Upload(const asio::any_io_executor& ex) : stop_signal(ex), ended(ex) {
        stop_signal.expires_at(Clock::time_point::max());
        ended.expires_at(Clock::time_point::max());
    }
    bool started = false;
    bool running = false;
    bool stop = false;            ///< an answer came first: send no more
    bool finished = false;        ///< the whole body went out
    bool browser_failed = false;  ///< the browser's body could not be read
    error_code hop_error;         ///< writing to the next hop failed
    asio::steady_timer stop_signal;  ///< cancelled to stop the upload
    asio::steady_timer ended;        ///< cancelled when the upload ends

    void halt() {
        stop = true;
        stop_signal.cancel();
    }
};

/// Sends what a plain TCP hop's buffer takes of `bytes` now, without a
/// wait: the count sent, or an error.
std::pair<error_code, std::size_t> send_now(tcp::socket& socket, std::string_view bytes, HopIdle& idle) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t k = ::send(socket.native_handle(), bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (k > 0) {
            done += static_cast<std::size_t>(k);
            idle.progress();
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return {error_code(errno, asio::error::get_system_category()), done};
        break;
    }
    return {error_code{}, done};
}

/// Writes all of `bytes` to the next hop. A plain TCP hop takes what its
/// buffer holds without a wait. With `upload`, a stop ends a wait.
asio::awaitable<error_code> hop_write(AsyncStream& hop, std::string_view bytes, HopIdle& idle, Upload* upload) {
    std::size_t done = 0;
    if (tcp::socket* socket = hop.tcp_socket()) {
        for (;;) {
            auto [ec, sent] = send_now(*socket, bytes.substr(done), idle);
            if (ec) co_return ec;
            done += sent;
            if (done == bytes.size()) break;
            // Full: wait for room (or the stop).
            if (upload) {
                if (upload->stop) co_return asio::error::make_error_code(asio::error::operation_aborted);
                auto raced = co_await (socket->async_wait(tcp::socket::wait_write, use_tuple) ||
                                       upload->stop_signal.async_wait(use_tuple));
                if (raced.index() == 1) co_return asio::error::make_error_code(asio::error::operation_aborted);
                if (auto [wec] = std::get<0>(raced); wec) co_return wec;
            } else {
                auto [wec] = co_await socket->async_wait(tcp::socket::wait_write, use_tuple);
                if (wec) co_return wec;
            }
        }
        co_return error_code{};
    }
    while (done < bytes.size()) {
        auto buffer = asio::buffer(bytes.data() + done, bytes.size() - done);
        IoResult r;
        if (upload) {
            if (upload->stop) co_return asio::error::make_error_code(asio::error::operation_aborted);
            auto raced = co_await (hop.write_some(buffer) || upload->stop_signal.async_wait(use_tuple));
            if (raced.index() == 1) co_return asio::error::make_error_code(asio::error::operation_aborted);
            r = std::get<0>(raced);
        } else {
            r = co_await hop.write_some(buffer);
        }
        if (r.first) co_return r.first;
        if (r.second == 0) co_return asio::error::make_error_code(asio::error::broken_pipe);
        done += r.second;
        idle.progress();
    }
    co_return co_await hop.flush();
}

/// Passes the request body on as the browser sends it, until it is whole,
/// an answer stops it, or either side fails.
asio::awaitable<void> upload_body(Exchange& x, AsyncStream& hop, Upload& u, HopIdle& idle, bool chunked) {
    auto& b = x.browser;
    while (!u.stop && !b.parser.is_done()) {
        if (b.buffer.size() == 0 && !b.stream.replaying()) {
            // Waiting for the browser excuses the hop; an answer may come meanwhile.
            auto excused = idle.excuse();
            auto raced = co_await (b.stream.inner().async_wait(tcp::socket::wait_read, use_tuple) ||
                                   u.stop_signal.async_wait(use_tuple));
            if (raced.index() == 1 || u.stop) break;
        }
        auto [ec, piece] = co_await read_body_piece(b);
        if (ec) {
            // The browser is gone (or sent a broken body): the request is abandoned.
            u.browser_failed = true;
            hop.close();
            co_return;
        }
        if (piece.empty()) continue;
        x.sent += piece.size();
        if (chunked) piece = fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
        if (auto wec = co_await hop_write(hop, piece, idle, &u)) {
            if (!u.stop) u.hop_error = wec;
            co_return;
        }
    }
    if (u.stop || !b.parser.is_done()) co_return;
    if (chunked) {
        if (auto wec = co_await hop_write(hop, "0\r\n\r\n", idle, &u)) {
            if (!u.stop) u.hop_error = wec;
            co_return;
        }
    }
    u.finished = true;
}

/// How an exchange on one next hop ended.
struct ExchangeEnd {
    bool retry = false;         ///< failed before a byte of an answer; may go again on a fresh connection
    bool browser_keep = false;  ///< the browser connection may carry its next request
    bool hop_keep = false;      ///< the next hop may carry another request
    bool early = false;         ///< answered before the whole body was sent
};

/// A read buffer of HOP_READ bytes for one exchange: the thread's pool
/// lends it when there is one.
class BufferLease {
public:
    explicit BufferLease(HopPool* pool)
        : pool_(pool), data_(pool ? pool->take_buffer() : std::unique_ptr<char[]>(new char[HOP_READ])) {}
    ~BufferLease() {
        if (pool_ && data_) pool_->give_buffer(std::move(data_));
    }
    BufferLease(const BufferLease&) = delete;
    BufferLease& operator=(const BufferLease&) = delete;
    char* get() const noexcept { return data_.get(); }

private:
    HopPool* pool_;
    std::unique_ptr<char[]> data_;
};

/// Bytes read and not yet taken, contiguous, in storage that is never
/// cleared: a lent buffer, or a larger one of its own once more is needed.
class RawBuffer {
public:
    explicit RawBuffer(HopPool* pool) : lent_(pool), data_(lent_.get()), capacity_(HOP_READ) {}
    bool empty() const noexcept { return begin_ == end_; }
    const char* data() const noexcept { return data_ + begin_; }
    std::size_t size() const noexcept { return end_ - begin_; }
    void consume(std::size_t n) noexcept { begin_ += n; }
    /// Room for `want` more bytes behind the unparsed ones.
    asio::mutable_buffer room(std::size_t want) {
        if (begin_ == end_) begin_ = end_ = 0;
        if (capacity_ - end_ < want && capacity_ - (end_ - begin_) >= want) {
            std::memmove(data_, data_ + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (capacity_ - end_ < want) {
            const std::size_t kept = end_ - begin_;
            const std::size_t capacity = std::max(capacity_, kept + want);
            std::unique_ptr<char[]> grown(new char[capacity]);
            if (kept) std::memcpy(grown.get(), data_ + begin_, kept);
            grown_ = std::move(grown);
            data_ = grown_.get();
            capacity_ = capacity;
            begin_ = 0;
            end_ = kept;
        }
        return asio::buffer(data_ + end_, want);
    }
    void commit(std::size_t n) noexcept { end_ += n; }

private:
    BufferLease lent_;
    std::unique_ptr<char[]> grown_;
    char* data_;
    std::size_t capacity_, begin_ = 0, end_ = 0;
};

/// Moves `length` body bytes from the next hop's socket to the browser's
/// through a pipe of their own, never copied out of the kernel; the held
/// head goes first. An error when either side fails or the hop ends early.
asio::awaitable<error_code> splice_body(tcp::socket& from, tcp::socket& to, std::uint64_t length, BrowserWriter& writer,
                                        HopIdle& idle) {
    if (auto ec = co_await writer.flush()) co_return ec;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) co_return error_code(errno, asio::error::get_system_category());
    struct Pipe {
        int r, w;
        ~Pipe() {
            ::close(r);
            ::close(w);
        }
    } pipe{fds[0], fds[1]};
    (void)::fcntl(pipe.w, F_SETPIPE_SZ, static_cast<int>(SPLICE_PIPE));
    std::size_t held = 0;
    while (length > 0 || held > 0) {
        if (held == 0) {
            ssize_t n = ::splice(from.native_handle(), nullptr, pipe.w, nullptr,
                                 static_cast<std::size_t>(std::min<std::uint64_t>(length, SPLICE_PIPE)),
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n == 0) co_return asio::error::make_error_code(asio::error::eof);  // ended short of its length
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    co_return error_code(errno, asio::error::get_system_category());
                auto [wec] = co_await from.async_wait(tcp::socket::wait_read, use_tuple);
                if (!wec && !from.is_open()) wec = asio::error::bad_descriptor;
                if (wec) co_return wec;
                continue;
            }
            held = static_cast<std::size_t>(n);
            length -= static_cast<std::uint64_t>(n);
            idle.progress();
        }
        ssize_t m = ::splice(pipe.r, nullptr, to.native_handle(), nullptr, held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m > 0) {
            held -= static_cast<std::size_t>(m);
            writer.moved(static_cast<std::uint64_t>(m));
            continue;
        }
        if (m < 0 && errno == EINTR) continue;
        if (m == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            co_return m == 0 ? asio::error::make_error_code(asio::error::broken_pipe)
                             : error_code(errno, asio::error::get_system_category());
        // A slow browser: waiting on it excuses the hop.
        auto excused = idle.excuse();
        auto [wec] = co_await to.async_wait(tcp::socket::wait_write, use_tuple);
        if (wec) co_return wec;
    }
    co_return error_code{};
}

/// The parser of a next hop's answer. The general one allocates for every
/// field; this one keeps the head's text in one string, the trailer's
/// fields apart, and gives body bytes to room lent for each step.
class AnswerParser final : public http::basic_parser<false> {
public:
    /// One header line, seen in place.
    struct Field {
        std::string_view name, text;
        std::string_view name_string() const noexcept { return name; }
        std::string_view value() const noexcept { return text; }
    };
    /// The head's fields in order.
    class Fields {
    public:
        class iterator {
        public:
            iterator(const AnswerParser& p, std::size_t i) : p_(&p), i_(i) {}
            Field operator*() const { return p_->field(i_); }
            iterator& operator++() {
                ++i_;
                return *this;
            }
            bool operator!=(const iterator& o) const noexcept { return i_ != o.i_; }

        private:
            const AnswerParser* p_;
            std::size_t i_;
        };
        explicit Fields(const AnswerParser& p) : p_(p) {}
        iterator begin() const { return {p_, 0}; }
        iterator end() const { return {p_, p_.spans_.size()}; }

    private:
        const AnswerParser& p_;
    };

    AnswerParser() {
        text_.reserve(1024);
        spans_.reserve(16);
    }

    unsigned status() const noexcept { return status_; }
    unsigned version() const noexcept { return version_; }
    std::string_view reason() const noexcept { return std::string_view(text_).substr(0, reason_size_); }
    Fields fields() const { return Fields(*this); }
    const HeaderList& trailers() const noexcept { return trailers_; }

    /// Where the body bytes of the next step go; `room_left` tells how much
    /// of it they did not fill.
    void room(char* data, std::size_t size) noexcept {
        room_ = data;
        room_size_ = size;
    }
    std::size_t room_left() const noexcept { return room_size_; }

private:
    struct Span {
        std::size_t name_at, name_size, value_at, value_size;
    };
    Field field(std::size_t i) const {
        const auto& sp = spans_[i];
        std::string_view t(text_);
        return Field{t.substr(sp.name_at, sp.name_size), t.substr(sp.value_at, sp.value_size)};
    }
    std::size_t take(std::string_view body, error_code& ec) {
        if (!room_) {
            ec = http::error::need_buffer;
            return 0;
        }
        const std::size_t n = std::min(body.size(), room_size_);
        if (n) std::memcpy(room_, body.data(), n);
        room_ += n;
        room_size_ -= n;
        if (n < body.size()) ec = http::error::need_buffer;
        return n;
    }

    void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int, error_code&) override {}
    void on_response_impl(int code, boost::beast::string_view reason, int version, error_code&) override {
        status_ = static_cast<unsigned>(code);
        version_ = static_cast<unsigned>(version);
        text_.assign(reason.data(), reason.size());
        reason_size_ = reason.size();
    }
    void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                       error_code&) override {
        if (head_done_) {
            trailers_.emplace_back(std::string(name), std::string(value));
            return;
        }
        Span sp{text_.size(), name.size(), text_.size() + name.size(), value.size()};
        text_.append(name.data(), name.size());
        text_.append(value.data(), value.size());
        spans_.push_back(sp);
    }
    void on_header_impl(error_code&) override { head_done_ = true; }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
        return take(std::string_view(body.data(), body.size()), ec);
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
        return take(std::string_view(body.data(), body.size()), ec);
    }
    void on_finish_impl(error_code&) override {}

    unsigned status_ = 0, version_ = 11;
    std::string text_;  ///< the reason, then each field's name and value
    std::size_t reason_size_ = 0;
    std::vector<Span> spans_;
    bool head_done_ = false;
    HeaderList trailers_;
    char* room_ = nullptr;
    std::size_t room_size_ = 0;
};

/// Reads the next hop's answer and streams it to the browser.
asio::awaitable<void> read_answer(Exchange& x, Hop& hop, Upload& u, HopIdle& idle, ExchangeEnd& end,
                                  bool retry_allowed) {
    auto& parser = x.browser.parser;
    AsyncStream& up = *hop.stream;
    std::optional<HangupWatch> watch;
    std::optional<AnswerParser> p;
    auto fresh = [&] {
        p.emplace();
        p->header_limit(HEAD_SIZE_LIMIT);
        p->body_limit(boost::none);
        // The head alone first: a trailer parsed in the same step would
        // otherwise be taken for one of its fields.
        p->eager(false);
        if (x.head_request()) p->skip(true);
    };
    fresh();
    // Bytes read from the next hop and not yet parsed (a head may need
    // several reads), and room for the body bytes one step parses out;
    // neither is cleared first: only what is read or parsed is used.
    RawBuffer in(x.pool);
    BufferLease body(x.pool);
    bool hop_ended = false, any_byte = false, spliced = false;
    bool hung_up = false;  // the browser went: the request is abandoned, not sent again

    auto failed = [&](std::string why) -> asio::awaitable<void> {
        x.record();
        if (u.browser_failed) co_return;
        if (hung_up) {
            logger()->debug("Request abandoned: the browser closed its connection");
            co_return;
        }
        if (idle.fired() && !x.writer.started()) {
            logger()->warn("Request timed out: no data from the upstream");
            end.browser_keep = co_await x.fail(504, "Gateway Timeout: no data from the origin");
            co_return;
        }
        if (retry_allowed && !any_byte && !x.writer.started()) {
            end.retry = true;
            co_return;
        }
        if (!x.writer.started()) logger()->error("Request failed: {}", why);
        const std::string text = "Request failed: " + why;
        end.browser_keep = co_await x.fail(502, text);
    };

    tcp::socket* hop_socket = up.tcp_socket();
    for (;;) {
        // The browser is watched while the answer is waited for, once its
        // whole request is read; bytes it has sent on (held unparsed) end
        // the watch.
        if (!watch && !u.running && parser.is_done() && x.browser.buffer.size() == 0 &&
            !x.browser.stream.replaying())
            watch.emplace(x.browser.ahead, [&up, &hung_up] {
                hung_up = true;
                up.close();
            });
        error_code ec;
        std::size_t got = 0;  // body bytes this step parsed out
        if (!in.empty()) {
            p->room(body.get(), HOP_READ);
            in.consume(p->put(asio::buffer(in.data(), in.size()), ec));
            got = HOP_READ - p->room_left();
            if (ec == http::error::need_buffer) ec = {};
        } else if (hop_ended) {
            // Closed before a byte of an answer: no answer at all (a parser
            // told of the end before any byte would call it complete).
            if (!p->got_some()) ec = http::error::partial_message;
            else p->put_eof(ec);
        } else {
            ec = http::error::need_more;
        }
        if (ec && ec != http::error::need_more) {
            // A malformed answer, one cut short, or none at all.
            std::string why = any_byte ? ec.message() : std::string("the connection closed before an answer");
            co_await failed(std::move(why));
            co_return;
        }
        if (p->is_header_done() && !x.writer.started()) {
            const unsigned status = p->status();
            if (status >= 100 && status < 200) {
                if (status == 101) {
                    // Upgrades are never asked for (the Upgrade header stays
                    // on its hop): an answer that switches anyway is broken.
                    std::string why = "the origin switched protocols unasked";
                    co_await failed(std::move(why));
                    co_return;
                }
                auto excused = idle.excuse();
                const auto fields = p->fields();
                if (co_await x.writer.interim(status, p->reason(), fields)) {
                    x.record();
                    up.close();
                    co_return;
                }
                fresh();
                continue;
            }
            if (u.started && !u.finished) {
                // An answer before the whole body went out (or after sending
                // it failed): it goes to the browser at once, no more of the
                // body is sent, and the connection ends after it.
                end.early = true;
                u.halt();
                x.writer.close_after();
            }
            x.answered = true;
            if (auto refused = x.writer.head(status, p->reason(), p->fields()); !refused.empty()) {
                co_await failed(std::move(refused));
                co_return;
            }
            p->eager(true);
        }
        if (got > 0) {
            auto excused = idle.excuse();
            if (co_await x.writer.body(std::string_view(body.get(), got))) {
                x.record();
                up.close();
                co_return;
            }
        }
        if (p->is_done()) break;
        if (hop_socket && in.empty() && !u.running && x.writer.plain_sized()) {
            // A long body of known length from a plain socket: socket to
            // pipe to socket inside the kernel, as tunnels move bulk data.
            auto left = p->content_length_remaining();
            if (left && *left >= SPLICE_BODY_FROM && *left == x.writer.remaining()) {
                auto moved = co_await splice_body(*hop_socket, x.browser.stream.inner(), *left, x.writer, idle);
                if (moved) {
                    std::string why = moved.message();
                    co_await failed(std::move(why));
                    co_return;
                }
                spliced = true;
                break;
            }
        }
        if (ec == http::error::need_more) {
            // The parser takes nothing of a chunk's size line, or of the
            // trailers, until they end: an origin that never ends them would
            // have this grow without bound. They get the head's limit.
            if (p->is_header_done() && in.size() > HEAD_SIZE_LIMIT) {
                co_await failed("the answer's chunk framing or trailers are too long");
                co_return;
            }
            // What is unparsed stays contiguous; more is read behind it.
            error_code rec;
            std::size_t n = 0;
            if (hop_socket) {
                // A plain socket: a read tried at once and queued when it
                // would wait re-arms nothing in the reactor (a wait for
                // readiness would, once a request).
                std::tie(rec, n) = co_await hop_socket->async_read_some(in.room(HOP_READ), use_tuple);
                // Closed meanwhile (idle limit, hang-up): the socket is gone.
                if (rec == asio::error::operation_aborted && !hop_socket->is_open()) rec = asio::error::bad_descriptor;
            } else {
                std::tie(rec, n) = co_await up.read_some(in.room(HOP_READ));
            }
            in.commit(n);
            if (n > 0) {
                any_byte = true;
                idle.progress();
            }
            if (rec == asio::error::eof) {
                hop_ended = true;
                continue;
            }
            if (rec) {
                std::string why = rec.message();
                co_await failed(std::move(why));
                co_return;
            }
        }
    }
    x.record();
    static const HeaderList none;
    // A sized body has no trailers.
    if (co_await x.writer.end(spliced ? none : p->trailers())) {
        up.close();
        co_return;
    }
    hop.version = p->version() == 10 ? 10 : 11;
    bool persistent = p->keep_alive();
    if (hop.via_proxy) {
        // A proxy's silence is no promise: only an explicit keep-alive keeps it.
        ConnectionNames said;
        for (const auto& f : p->fields())
            if (text::iequals_ascii(f.name_string(), "connection") ||
                text::iequals_ascii(f.name_string(), "proxy-connection"))
                said.add(f.value());
        persistent = persistent && said.contains("keep-alive");
    }
    end.hop_keep = !end.early && !hop_ended && persistent && in.empty() && !u.running;
    end.browser_keep = x.writer.keep_alive() && parser.is_done();
}

/// Takes (and drops) what the browser still sends for a while, then lets
/// the connection close: an answer written before stays readable.
asio::awaitable<void> linger(tcp::socket& client) {
    error_code ignored;
    client.shutdown(tcp::socket::shutdown_send, ignored);
    auto until = Clock::now() + LINGER_AFTER_EARLY_ANSWER;
    std::array<char, 16 * 1024> sink;
    asio::steady_timer timer(client.get_executor());
    for (;;) {
        auto left = until - Clock::now();
        if (left <= Clock::duration::zero()) break;
        timer.expires_after(left);
        auto raced = co_await (client.async_read_some(asio::buffer(sink), use_tuple) || timer.async_wait(use_tuple));
        if (raced.index() == 1) break;
        if (auto [ec, n] = std::get<0>(raced); ec) break;
    }
}

/// One request on one next hop: the head, the body beside the answer, the
/// answer streamed back.
asio::awaitable<ExchangeEnd> run_exchange(Exchange& x, Hop& hop, const std::string& head, bool chunked,
                                          bool retry_allowed) {
    ExchangeEnd end;
    auto ex = co_await asio::this_coro::executor;
    HopIdle idle(ex, plain_http_limits().idle, *hop.stream);
    Upload u(ex);
    // The head usually fits the socket's buffer: no write to wait for.
    error_code ec;
    std::size_t sent = 0;
    if (tcp::socket* socket = hop.stream->tcp_socket()) std::tie(ec, sent) = send_now(*socket, head, idle);
    if (!ec && sent < head.size()) ec = co_await hop_write(*hop.stream, std::string_view(head).substr(sent), idle, nullptr);
    if (ec) {
        if (retry_allowed) {
            end.retry = true;
            co_return end;
        }
        if (idle.fired()) {
            logger()->warn("Request timed out: the upstream took no data");
            end.browser_keep = co_await x.fail(504, "Gateway Timeout: the upstream took no data");
            co_return end;
        }
        logger()->error("Request failed: {}", ec.message());
        const std::string text = "Request failed: " + ec.message();
        end.browser_keep = co_await x.fail(502, text);
        co_return end;
    }
    if (!x.browser.parser.is_done()) {
        u.started = u.running = true;
        asio::co_spawn(ex, upload_body(x, *hop.stream, u, idle, chunked), [&u](std::exception_ptr) {
            u.running = false;
            u.ended.cancel();
        });
    }
    co_await read_answer(x, hop, u, idle, end, retry_allowed);
    if (u.running) {
        // The answer is over before the body: stop sending it, and the
        // connection, in the middle of a request, cannot carry another.
        u.halt();
        hop.stream->close();
        end.hop_keep = false;
        while (u.running) co_await u.ended.async_wait(use_tuple);
    }
    if (!x.browser.parser.is_done()) {
        // The browser's body stays unread: its connection ends after the
        // answer, which stays readable while the browser is still sending.
        end.hop_keep = false;
        end.browser_keep = false;
        co_await linger(x.browser.stream.inner());
    }
    co_return end;
}

// ---- routes and next hops -------------------------------------------------------

/// Where a request goes: through `upstream`, or directly.
struct Route {
    UpstreamHandle upstream;
    bool direct = false;
    /// An http / https upstream carries the request itself (absolute form).
    bool proxy_form = false;
};

Route choose_route(const UpstreamHandle& upstream, bool bypassed, const RequestTarget& t) {
    Route route{upstream, true, false};
    if (!bypassed && !upstream->is_direct()) {
        route.direct = false;
    } else if (upstream->environment) {
        if (auto via = upstream->environment->for_target(t.host, t.origin.port, t.tls)) route = Route{via, false, false};
    }
    const auto kind = route.upstream->kind;
    route.proxy_form = !route.direct && !t.tls && (kind == UpstreamKind::http || kind == UpstreamKind::https);
    return route;
}

HopKey key_for(const Route& route, const RequestTarget& t) {
    // A connection to an http proxy serves the one origin it first went to:
    // some proxies relay every later request on it to that origin.
    return HopKey{route.direct ? nullptr : route.upstream.get(), t.origin, t.tls};
}

/// A next hop, or the answer the browser gets instead (default
/// constructible: it is the result of a race).
struct Opened {
    std::optional<Hop> hop;
    unsigned status = 502;
    std::string refusal;
};

/// The answer to a failed opening, with its log line.
Opened refusal_for(const Route& route, const Failure& failure) {
    auto answer = plain_request_answer(failure, *route.upstream);
    Opened out;
    out.status = answer.status;
    out.refusal = std::move(answer.body);
    return out;
}

asio::awaitable<Opened> open_hop(Route route, RequestTarget t) {
    Opened out;
    Hop hop;
    hop.key = key_for(route, t);
    hop.upstream = route.upstream;
    const Upstream& up = *route.upstream;
    if (route.proxy_form) {
        hop.via_proxy = true;
        auto stream = co_await open_http_proxy_stream(up, UpstreamPath::plain_request);
        if (!stream) co_return refusal_for(route, stream.error());
        hop.stream = std::move(*stream);
    } else {
        auto opened = co_await open_upstream(t.origin.host, t.origin.port, route.upstream, route.direct, false);
        if (!opened) co_return refusal_for(route, opened.error());
        if (!opened->payload.empty()) {
            // Bytes behind a proxy's CONNECT reply before our TLS has begun.
            const Failure early{Failure::Kind::early_payload, "the upstream sent data before the TLS handshake"};
            co_return refusal_for(route, early);
        }
        hop.stream = std::move(opened->stream);
        if (t.tls) {
            auto tls = co_await start_origin_tls(std::move(hop.stream), t.origin.host);
            if (!tls) co_return refusal_for(route, tls.error());
            hop.stream = std::move(*tls);
        }
    }
    out.hop = std::move(hop);
    co_return out;
}

/// The request head for the next hop: origin form to an origin, absolute
/// form with the upstream's credentials to an http / https proxy.
std::string request_head(const BrowserSide& b, const RequestTarget& t, const Route& route, bool forward_expect) {
    const auto& req = b.parser.get();
    std::string head;
    head.reserve(512);
    head += std::string_view(req.method_string());
    head += ' ';
    if (route.proxy_form) head += std::string_view(req.target());
    else head += t.path_and_query;
    head += " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& [name, value] : forwarded_request_headers(req)) {
        if (text::iequals_ascii(name, "host")) has_host = true;
        if (!forward_expect && text::iequals_ascii(name, "expect")) continue;
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    if (!has_host) {
        head += "Host: ";
        head += t.host;
        if (t.port_written && t.origin.port != (t.tls ? 443 : 80)) {
            head += ':';
            append_number(head, t.origin.port);
        }
        head += "\r\n";
    }
    if (route.proxy_form) {
        const auto& url = *route.upstream->url;
        if (!url.username.empty())
            head += "Proxy-Authorization: Basic " + base64::encode(url.username + ":" + url.password.value_or("")) +
                    "\r\n";
        // Asks the proxy to say whether it keeps the connection.
        head += "Proxy-Connection: keep-alive\r\n";
    }
    if (auto length = b.parser.content_length()) {
        head += "Content-Length: ";
        append_number(head, *length);
        head += "\r\n";
    } else if (b.parser.chunked()) head += "Transfer-Encoding: chunked\r\n";
    head += "\r\n";
    return head;
}

bool idempotent(http::verb method) {
    switch (method) {
        case http::verb::get:
        case http::verb::head:
        case http::verb::options:
        case http::verb::trace:
        case http::verb::put:
        case http::verb::delete_: return true;
        default: return false;
    }
}

/// The kept connection of this browser connection for `key`, else one
/// from the pool; checked for a close that came while it was idle.
std::optional<Hop> reuse(PlainSession& session, const HopKey& key, bool retry_allowed) {
    if (session.kept && session.kept->key == key) {
        auto hop = std::move(session.kept);
        session.kept.reset();
        // A request that may be sent again skips the check right after an
        // answer: a close that came meanwhile costs it a second attempt, and
        // the check costs every request a call into the kernel. After a
        // pause the origin may have sent something of its own before
        // closing (a 408), which must not pass for this request's answer.
        const bool fresh = Clock::now() - hop->idle_since < SKIP_IDLE_CHECK_WITHIN;
        if ((retry_allowed && fresh) || still_idle(*hop->stream)) {
            hop->reused = true;
            return hop;
        }
    } else if (session.kept && session.pool) {
        // Another next hop: the kept one waits in the pool for whoever needs it.
        session.pool->give(std::move(*session.kept));
        session.kept.reset();
    }
    if (session.pool) {
        if (auto hop = session.pool->take(key)) {
            hop->reused = true;
            return hop;
        }
    }
    return std::nullopt;
}

}  // namespace

// ---- the pool ------------------------------------------------------------------

HopPool::HopPool(asio::any_io_executor ex) : timer_(std::move(ex)), alive_(std::make_shared<bool>(true)) {}

HopPool::~HopPool() {
    *alive_ = false;
    timer_.cancel();
}

std::optional<Hop> HopPool::take(const HopKey& key) {
    sweep();
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (!(it->key == key)) continue;
        Hop hop = std::move(*it);
        idle_.erase(std::next(it).base());
        if (still_idle(*hop.stream)) return hop;
        hop.stream->close();
        return take(key);
    }
    return std::nullopt;
}

void HopPool::give(Hop hop) {
    sweep();
    if (!still_idle(*hop.stream)) return;
    hop.idle_since = Clock::now();
    std::size_t same = 0;
    for (const auto& h : idle_) same += h.key == hop.key;
    if (same >= MAX_IDLE_PER_KEY) {
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            if (it->key == hop.key) {
                idle_.erase(it);
                break;
            }
        }
    }
    if (idle_.size() >= MAX_IDLE) idle_.pop_front();
    idle_.push_back(std::move(hop));
    arm();
}

std::unique_ptr<char[]> HopPool::take_buffer() {
    if (spare_buffers_.empty()) return std::unique_ptr<char[]>(new char[READ_BUFFER]);
    auto buffer = std::move(spare_buffers_.back());
    spare_buffers_.pop_back();
    return buffer;
}

void HopPool::give_buffer(std::unique_ptr<char[]> buffer) {
    if (spare_buffers_.size() < MAX_SPARE_BUFFERS) spare_buffers_.push_back(std::move(buffer));
}

void HopPool::sweep() {
    const auto now = Clock::now();
    while (!idle_.empty() && now - idle_.front().idle_since >= IDLE_TIME) idle_.pop_front();
}

void HopPool::arm() {
    if (armed_ || idle_.empty()) return;
    armed_ = true;
    timer_.expires_at(idle_.front().idle_since + IDLE_TIME);
    timer_.async_wait([this, alive = alive_](const error_code& ec) {
        if (!*alive) return;
        armed_ = false;
        if (ec) return;
        sweep();
        arm();
    });
}

PlainSession::~PlainSession() {
    if (kept && pool) pool->give(std::move(*kept));
}

// ---- entry points -------------------------------------------------------------------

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
                                            BlocklistHandle blocklist, PlainSession& session) {
    const auto& req = browser.parser.get();
    const unsigned version = req.version() == 10 ? 10 : 11;
    Exchange x{browser, BrowserWriter(browser.stream.inner(), version, req.keep_alive(), req.method() == http::verb::head),
               {}};
    const RequestTarget target = read_target(req.target());
    x.host = target.host;
    x.pool = session.pool.get();
    if (blocklist->is_blocked(x.host)) {
        logger()->debug("[blocklist] Blocked HTTP request to {}", x.host);
        co_return co_await x.fail(403, "Blocked by DNS blocklist");
    }
    if (logger()->should_log(spdlog::level::trace))
        logger()->trace("Handling HTTP request: {} {} (host: {})", std::string(req.method_string()),
                        std::string(req.target()),
                        debug_optional(target.has_host ? std::optional<std::string>(target.host) : std::nullopt));
    const bool bypassed = bypass->should_bypass(x.host);
    if (!bypassed && upstream->plain_refusal) {
        logger()->error("Failed to create proxy client: {}", *upstream->plain_refusal);
        const std::string text = "Proxy configuration error: " + *upstream->plain_refusal;
        co_return co_await x.fail(502, text);
    }
    if (!target.has_host || (target.scheme != "http" && target.scheme != "https")) {
        const std::string why = !target.has_host ? "the request target names no host"
                                                 : "unsupported URL scheme: " + target.scheme;
        logger()->error("Request failed: {}", why);
        const std::string text = "Request failed: " + why;
        co_return co_await x.fail(502, text);
    }
    const Route route = choose_route(upstream, bypassed, target);
    const HopKey key = key_for(route, target);
    const bool has_body = !browser.parser.is_done();
    const bool expects = has_body && text::iequals_ascii(req[http::field::expect], "100-continue");

    for (int attempt = 0; attempt < 2; ++attempt) {
        std::optional<Hop> hop;
        if (attempt == 0) hop = reuse(session, key, !has_body && idempotent(req.method()));
        if (!hop) {
            const auto limit = plain_http_limits().connect;
            // Named values: g++ 12 destroys class temporaries built inside a
            // co_await expression twice.
            Route r = route;
            RequestTarget t = target;
            auto raced = co_await (open_hop(std::move(r), std::move(t)) || sleep_for(limit));
            if (raced.index() == 1) {
                logger()->warn("Connecting through the upstream timed out after {} ms", limit.count());
                const auto text = fmt::format("Gateway Timeout: no connection within {} ms", limit.count());
                co_return co_await x.fail(504, text);
            }
            auto opened = std::move(std::get<0>(raced));
            if (!opened.hop) co_return co_await x.fail(opened.status, opened.refusal);
            hop = std::move(opened.hop);
        }
        // An HTTP/1.0 next hop knows no 100 Continue: the worker gives it.
        const bool forward_expect = expects && hop->version != 10;
        if (expects && !forward_expect) {
            if (co_await write_all(browser.stream.inner(), "HTTP/1.1 100 Continue\r\n\r\n")) co_return false;
        }
        const std::string head = request_head(browser, target, route, forward_expect);
        const bool retry_allowed = hop->reused && !has_body && idempotent(req.method());
        const bool chunked = !browser.parser.content_length() && browser.parser.chunked();
        auto end = co_await run_exchange(x, *hop, head, chunked, retry_allowed);
        if (end.retry) {
            hop->stream->close();
            continue;
        }
        if (end.hop_keep) {
            hop->idle_since = Clock::now();
            session.kept = std::move(hop);
        }
        else hop->stream->close();
        co_return end.browser_keep;
    }
    co_return false;  // a second attempt never asks for a third
}

}  // namespace vespra::proxy_server

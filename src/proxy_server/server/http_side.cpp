// The plain HTTP/1.1 side of the local proxy: one connection served with
// Beast, request routing and inline CONNECT; plain requests are forwarded
// by plain_http.cpp.

#include <array>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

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
#include "common/text.hpp"
#include "proxy_server/server/connectors.hpp"
#include "proxy_server/server/handlers.hpp"
#include "proxy_server/server/plain_http.hpp"
#include "proxy_server/server/shadowsocks.hpp"
#include "proxy_server/wire.hpp"
#include "traffic_stats/live_tracker.hpp"

namespace vespra::proxy_server {
namespace {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

/// How long a connection refused for its head's size is read (and the
/// bytes dropped) before it is closed.
constexpr auto LINGER_AFTER_REFUSAL = std::chrono::seconds(2);

/// Room asked for by each read of a head that came in pieces.
constexpr std::size_t HEAD_PIECE = 4096;

/// Whether a line of `head` (not yet whole) ends in a line feed without a
/// carriage return before it, looking at line feeds from `from` on. The
/// parser never finds the end of such a head: it would wait out its time.
bool bare_line_feed(std::string_view head, std::size_t from) {
    for (auto nl = head.find('\n', from); nl != std::string_view::npos; nl = head.find('\n', nl + 1))
        if (nl == 0 || head[nl - 1] != '\r') return true;
    return false;
}

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get(log::SERVER);
    return l;
}

Response respond(http::status status, std::string body) {
    Response res{status, 11};
    res.body() = std::move(body);
    return res;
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

/// A request whose body's transfer codings the proxy cannot frame: 400
/// when chunked is not the last coding, or is there twice (the body's end
/// cannot be found, RFC 9112 section 6.3); 501 for a coding before chunked
/// (the body would reach the origin still coded, without saying so).
struct Refusal {
    unsigned status;
    std::string body;
};
std::optional<Refusal> body_coding_refusal(const http::request_header<>& req) {
    // The fields are indexed by name: most requests have no such field,
    // and then this costs one lookup.
    auto [first, last] = req.equal_range(http::field::transfer_encoding);
    if (first == last) return std::nullopt;
    std::vector<std::string_view> codings;
    for (auto f = first; f != last; ++f)
        wire::any_list_element(f->value(), [&codings](std::string_view coding) {
            codings.push_back(coding);
            return false;
        });
    if (codings.empty() || !text::iequals_ascii(codings.back(), "chunked"))
        return Refusal{400, "Bad Request: the body's transfer coding does not end in chunked"};
    codings.pop_back();
    for (auto coding : codings)
        if (text::iequals_ascii(coding, "chunked")) return Refusal{400, "Bad Request: the body is chunked twice"};
    if (!codings.empty()) return Refusal{501, "Not Implemented: transfer coding " + std::string(codings.front())};
    return std::nullopt;
}

// ---- inline CONNECT ---------------------------------------------------------

/// An inline CONNECT either is answered here (refused or failed) or opens a
/// tunnel that the connection then carries.
struct InlineTunnel {
    OpenedUpstream opened;
    std::string host;
};
using InlineConnect = std::variant<Response, InlineTunnel>;

/// `later` receives what the client sends while the tunnel is being set up.
asio::awaitable<InlineConnect> handle_connect(tcp::socket& client, std::string& later, std::string target_text,
                                              UpstreamHandle upstream, BypassHandle bypass, BlocklistHandle blocklist) {
    auto authority = connect_authority(target_text);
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
    auto opened = co_await open_upstream_for(client, later, target.host, target.port, upstream, direct, false);
    if (opened) co_return InlineTunnel{std::move(*opened), target.host};

    auto answer = inline_connect_answer(opened.error(), *authority);
    co_return respond(static_cast<http::status>(answer.status), std::move(answer.body));
}

}  // namespace

asio::awaitable<void> refuse_head(tcp::socket& client, unsigned status, std::string_view body) {
    co_await write_fixed_answer(client, 11, false, false, status, body);
    error_code ignored;
    client.shutdown(tcp::socket::shutdown_send, ignored);
    // The rest of the head (or a body) may still be coming: closing with it
    // unread would reset the connection and could destroy the answer before
    // the client reads it. Take what comes for a moment first.
    asio::steady_timer timer(client.get_executor());
    const auto until = std::chrono::steady_clock::now() + LINGER_AFTER_REFUSAL;
    std::array<char, 4096> sink;
    for (;;) {
        auto race = before_deadline(timer, until, client.async_read_some(asio::buffer(sink), asio::deferred));
        auto [order, rec, rn, timer_ec] = co_await std::move(race);
        if (deadline_first(order) || rec) break;
    }
}

asio::awaitable<void> refuse_oversized_head(tcp::socket& client) {
    co_await refuse_head(client, 431, "Request Header Fields Too Large");
}

asio::awaitable<void> serve_http(tcp::socket client, std::string prefix, UpstreamHandle upstream,
                                 BypassHandle bypass, BlocklistHandle blocklist,
                                 std::chrono::steady_clock::time_point first_head_by,
                                 std::chrono::milliseconds head_limit, std::shared_ptr<HopPool> pool) {
    PrependReader<tcp::socket> stream(std::move(client), std::move(prefix));
    boost::beast::flat_buffer buffer;
    // Forwarded requests of this connection share their next-hop connections.
    PlainSession session;
    session.pool = std::move(pool);
    asio::steady_timer timer(stream.get_executor());
    ReadAhead ahead(stream.inner());
    auto head_by = first_head_by;
    for (;;) {
        RequestParser parser;
        parser.header_limit(HEAD_SIZE_LIMIT);
        parser.body_limit(boost::none);
        // Each head has its time; a kept-alive connection's next head counts
        // from when the server waits for it. Out of time: closed without a
        // reply. The first bytes may have been asked for while the last
        // request was out: most heads are then whole, parsed without a wait.
        error_code hec;
        if (ahead.out()) {
            auto [order, wec, timer_ec] = co_await before_deadline(timer, head_by, ahead.async_wait(asio::deferred));
            if (deadline_first(order)) co_return;
        }
        if (auto aec = ahead.take(buffer)) {
            if (aec != asio::error::eof) logger()->debug("Reading a request head failed: {}", aec.message());
            co_return;
        }
        // The head from what is there, then from what comes in pieces. The
        // parser takes no byte before the head is whole, so the bytes looked
        // at stay in place.
        std::size_t looked_at = 0;
        for (;;) {
            if (buffer.size() > 0) {
                const auto taken = parser.put(buffer.data(), hec);
                buffer.consume(taken);
                if (taken > 0) looked_at = 0;
                if (hec == http::error::need_more) hec = {};
            }
            if (hec || parser.is_header_done()) break;
            const std::string_view so_far(static_cast<const char*>(buffer.data().data()), buffer.size());
            if (bare_line_feed(so_far, looked_at)) {
                co_await refuse_head(stream.inner(), 400,
                                     "Bad Request: a line of the head ends without a carriage return");
                co_return;
            }
            looked_at = buffer.size();
            if (stream.replaying()) {
                // The connection's first bytes, taken before it was known
                // to carry plain HTTP.
                const std::string first = stream.take_rest();
                buffer.commit(asio::buffer_copy(buffer.prepare(first.size()), asio::buffer(first)));
            } else {
                auto race = before_deadline(timer, head_by,
                                            stream.inner().async_read_some(buffer.prepare(HEAD_PIECE), asio::deferred));
                auto [order, rec, n, timer_ec] = co_await std::move(race);
                if (deadline_first(order)) co_return;
                if (rec) {
                    hec = rec != asio::error::eof ? rec
                          : buffer.size() > 0     ? error_code(http::error::partial_message)
                                                  : error_code(http::error::end_of_stream);
                    break;
                }
                buffer.commit(n);
            }
        }
        if (hec == http::error::header_limit) {
            co_await refuse_oversized_head(stream.inner());
            co_return;
        }
        if (hec) {
            if (hec != http::error::end_of_stream && hec != asio::error::eof)
                logger()->debug("Reading a request head failed: {}", hec.message());
            // A head that breaks the syntax gets an answer; a client that
            // went before its head was whole gets none.
            if (hec.category() == http::make_error_code(http::error::bad_method).category() &&
                hec != http::error::end_of_stream && hec != http::error::partial_message &&
                hec != http::error::short_read)
                co_await refuse_head(stream.inner(), 400, "Bad Request: " + hec.message());
            co_return;
        }
        const auto& req = parser.get();
        bool keep_alive = req.keep_alive();
        bool head_request = req.method() == http::verb::head;
        unsigned version = req.version() == 10 ? 10 : 11;
        // Method names are case-sensitive, but a client that writes
        // "connect" means nothing else: it gets its tunnel too.
        if (text::iequals_ascii(req.method_string(), "CONNECT")) {
            std::string target(req.target());
            std::string later;
            auto outcome = co_await handle_connect(stream.inner(), later, std::move(target), upstream, bypass, blocklist);
            if (auto* tunnel = std::get_if<InlineTunnel>(&outcome)) {
                // The connection becomes the tunnel: bytes the client sent
                // behind the CONNECT head go to the destination first.
                std::string early = boost::beast::buffers_to_string(buffer.data());
                early += stream.take_rest();
                early += later;
                auto done = co_await relay_tunnel(std::move(stream.inner()), std::move(tunnel->opened),
                                                  std::move(early), std::move(tunnel->host));
                if (!done) logger()->warn("CONNECT tunnel ended with error: {}", done.error().message);
                co_return;
            }
            const auto& res = std::get<Response>(outcome);
            // A CONNECT that announced a body leaves it unread, and one whose
            // client sent tunnel data meanwhile has nothing to go on with:
            // the connection ends.
            keep_alive = keep_alive && parser.is_done() && later.empty();
            if (!co_await write_fixed_answer(stream.inner(), version, keep_alive, head_request, res.result_int(),
                                             res.body()))
                co_return;
        } else if (auto refusal = body_coding_refusal(req)) {
            // The body's end cannot be found (or not be passed on as sent):
            // bytes behind the head would otherwise be read as a request.
            co_await refuse_head(stream.inner(), refusal->status, refusal->body);
            co_return;
        } else {
            keep_alive = co_await forward_plain_request(BrowserSide{stream, buffer, parser, ahead}, upstream, bypass,
                                                        blocklist, session);
            // A kept-alive connection holds no room a large body needed.
            if (buffer.capacity() > 16 * 1024) buffer.shrink_to_fit();
        }
        if (!keep_alive) {
            stream.shutdown_write();
            co_return;
        }
        head_by = std::chrono::steady_clock::now() + head_limit;
    }
}

}  // namespace vespra::proxy_server

#pragma once
// Plain HTTP forwarding: one request whose head the HTTP/1.1 side has read
// goes on to its origin (through the HTTP client, or written by hand over a
// SOCKS4a or Shadowsocks stream), and its answer streams back to the browser
// through one writer, whatever the path.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "proxy_server/handlers.hpp"
#include "proxy_server/http_client.hpp"

namespace vespra::proxy_server {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

/// How the body of an answer is framed towards the browser.
enum class Framing {
    head_only,  ///< HEAD, 1xx, 204, 304
    sized,      ///< the origin's Content-Length
    chunked,    ///< no length, an HTTP/1.1 browser
    close,      ///< no length, an HTTP/1.0 browser: the end of the connection ends it
};
struct AnswerFraming {
    Framing framing;
    std::optional<std::uint64_t> length;  ///< the length the browser is told, if any
};
/// The one framing rule of every path: the origin's `length` (nothing when
/// `coded`, a transfer coding beside it), else chunked for an HTTP/1.1
/// browser, else close-delimited; HEAD, 1xx, 204 and 304 are heads only
/// (HEAD and 304 keep the length of what GET would send).
AnswerFraming answer_framing(unsigned status, bool head_request, unsigned version,
                             std::optional<std::uint64_t> length, bool coded);

/// The browser's headers as every path forwards them: hop-by-hop headers,
/// those the Connection header names, every Proxy-* header and the body's
/// framing stay on their hop; values that are not visible ASCII are left out.
HeaderList forwarded_request_headers(const boost::beast::http::fields& fields);

/// Request heads beyond this are answered 431 (browsers send big cookie
/// headers; Beast's default of 8 KiB is too small). Origins' response heads
/// have the same bound.
inline constexpr std::uint32_t HEAD_SIZE_LIMIT = 64 * 1024;

/// The browser's connection while one plain request is served: the stream,
/// the parser's buffer and the parser, which holds the request head; the
/// body has not been read yet.
struct BrowserSide {
    PrependReader<tcp::socket>& stream;
    boost::beast::flat_buffer& buffer;
    RequestParser& parser;
};

/// Serves the request in `browser.parser` to its end: blocked, refused,
/// failed (a fixed answer) or forwarded with its answer streamed back.
/// True when the connection may carry the next request.
asio::awaitable<bool> forward_plain_request(BrowserSide browser, UpstreamHandle upstream, BypassHandle bypass,
                                            BlocklistHandle blocklist, HttpSession& session);

/// Writes an answer of the proxy's own: status, date, length, the short
/// text body (left out for HEAD). True when the write succeeded.
asio::awaitable<bool> write_fixed_answer(tcp::socket& client, unsigned version, bool keep_alive, bool head_request,
                                         unsigned status, std::string_view body);

}  // namespace vespra::proxy_server

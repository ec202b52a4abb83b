#pragma once
// Upstream connectors: direct TCP, the HTTP CONNECT handshake, our own
// SOCKS4 / SOCKS4a / SOCKS5 client, TLS towards an https proxy or origin,
// and `open_upstream` (handlers.hpp), which picks one of them for a tunnel
// or a plain request. Connectors never log; their callers do (only the
// http proxy's answer to a tunnel's CONNECT is logged where it is read).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/host_port.hpp"
#include "proxy_server/server/failure.hpp"
#include "proxy_server/proxy_server.hpp"
#include "proxy_server/upstream/upstream.hpp"
#include "proxy_server/upstream/upstream_url.hpp"

namespace vespra::proxy_server {

/// Writes all of `bytes`: straight into the socket's buffer while it has
/// room (the usual case), the rest through the reactor. The rest is copied
/// before waiting, so `bytes` may lie in storage that other connections reuse
/// meanwhile. `written`, when given, receives how many bytes went out.
asio::awaitable<error_code> write_all(tcp::socket& socket, std::string_view bytes, std::size_t* written = nullptr);

/// Opens a TCP connection to (host, port): an address literal is dialled
/// directly, a name is resolved by the system resolver and its addresses
/// are tried in order; the error is the last one seen ("could not resolve
/// to any address" when the name yields none). An address that is the
/// worker's own listener (127.0.0.1 or 0.0.0.0 at `self_port`, when not 0)
/// is never dialled (kind `self`). Other failures are `unreachable`.
/// The connection sends every write at once (no Nagle delay).
asio::awaitable<Result<tcp::socket, Failure>> connect_tcp(std::string host, std::uint16_t port,
                                                          std::uint16_t self_port = 0);

/// The upstream's answer to our CONNECT, judged.
struct HttpConnectReply {
    bool accepted = false;
    std::string status_line;
    std::string reply_text;  ///< the reply head as text (for the inline user)
    std::string payload;     ///< bytes the proxy sent right behind its reply head
};

/// Writes our CONNECT for (host, port) with the URL's credentials on
/// `stream` (plain TCP or TLS to the proxy) and reads the reply up to its
/// blank line (bounded). Failures are `proxy_unreachable`.
asio::awaitable<Result<HttpConnectReply, Failure>> http_connect_exchange(AsyncStream& stream, std::string_view host,
                                                                std::uint16_t port, const UpstreamUrl& url);

/// The stream to the proxy of an http or https upstream, TCP_NODELAY on:
/// plain TCP for http; for https, TLS inside it with SNI set to the proxy's
/// host name, and the certificate checked against the system's store and
/// that name (or address) unless the upstream ignores certificates.
/// `path` picks the port of a URL that names none. Failures are
/// `proxy_unreachable` or `proxy_tls`.
asio::awaitable<Result<std::unique_ptr<AsyncStream>, Failure>> open_http_proxy_stream(
    const Upstream& upstream, UpstreamPath path = UpstreamPath::tunnel);

/// TLS towards an origin (an https:// target) over an opened stream: SNI
/// and the certificate checked against the system's store and `host`.
/// Failures are `origin_tls`, naming what failed.
asio::awaitable<Result<std::unique_ptr<AsyncStream>, Failure>> start_origin_tls(std::unique_ptr<AsyncStream> inner,
                                                                       std::string host);

/// A TCP stream to `target` through the SOCKS proxy at `proxy`, positioned
/// right after the exchange. SOCKS4 sends an IPv4 literal as the address and
/// a name in the SOCKS4a form (no IPv6); SOCKS5
/// sends names as names (with the user name and password when given).
/// Failures are the `socks_*` kinds, by the step that failed.
asio::awaitable<Result<tcp::socket, Failure>> connect_via_socks(HostPort proxy, HostPort target,
                                                       std::optional<std::string> username, std::string password,
                                                       bool socks5, std::uint16_t self_port = 0);

}  // namespace vespra::proxy_server

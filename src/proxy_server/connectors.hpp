#pragma once
// Upstream connectors: direct TCP, the HTTP CONNECT handshake and our own
// SOCKS4 / SOCKS5 client. Connectors never log; their callers do.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy_server/proxy_server.hpp"
#include "proxy_server/upstream_url.hpp"

namespace vespra::proxy_server {

/// Writes all of `bytes`: straight into the socket's buffer while it has
/// room (the usual case), the rest through the reactor. The rest is copied
/// before waiting, so `bytes` may lie in storage that other connections reuse
/// meanwhile. `written`, when given, receives how many bytes went out.
asio::awaitable<error_code> write_all(tcp::socket& socket, std::string_view bytes, std::size_t* written = nullptr);

/// Opens a TCP connection to (host, port): an address literal is dialled
/// directly, a name is resolved by the system resolver and its addresses
/// are tried in order; the error is the last one seen ("could not resolve
/// to any address" when the name yields none).
asio::awaitable<Result<tcp::socket>> connect_tcp(std::string host, std::uint16_t port);

/// The upstream's answer to our CONNECT, judged.
struct HttpConnectReply {
    bool accepted = false;
    std::string status_line;
    std::string reply_text;  ///< the reply head as text (for the inline user)
    std::string payload;     ///< bytes the proxy sent right behind its reply head
};

/// Writes our CONNECT for (host, port) with the URL's credentials on
/// `socket` and reads the reply up to its blank line (bounded).
asio::awaitable<Result<HttpConnectReply>> http_connect_exchange(tcp::socket& socket, std::string_view host,
                                                                std::uint16_t port, const UpstreamUrl& url);

/// Proxy endpoint of an http/https upstream (default port 8080).
std::uint16_t http_proxy_port(const UpstreamUrl& url);
/// Proxy endpoint of a socks4/socks5 upstream (default port 1080).
std::uint16_t socks_proxy_port(const UpstreamUrl& url);

/// `connect_via_http_proxy`: the whole exchange for an inline CONNECT; the
/// error text of a refusal is "Upstream proxy CONNECT failed: {reply}".
asio::awaitable<Result<tcp::socket>> connect_via_http_proxy(const UpstreamUrl& url, std::string host,
                                                            std::uint16_t port);

/// `connect_via_socks`: a TCP stream to (target_host, target_port) through
/// the SOCKS proxy at (proxy_host, proxy_port), positioned right after the
/// exchange. SOCKS4 needs an IPv4 literal target; SOCKS5 sends names as names.
asio::awaitable<Result<tcp::socket>> connect_via_socks(std::string proxy_host, std::uint16_t proxy_port,
                                                       std::string target_host, std::uint16_t target_port,
                                                       std::optional<std::string> username, std::string password,
                                                       bool socks5);

}  // namespace vespra::proxy_server

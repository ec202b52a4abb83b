#pragma once
// The worker's upstream, read once at start-up: which kind it is, where the
// proxy is, the credentials, and the TLS settings of an https proxy. Every
// connection (tunnels, inline CONNECT, plain requests) dispatches on this
// one value instead of reading the stored text again.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "common/result.hpp"
#include "proxy_server/upstream/upstream_url.hpp"

namespace vespra::proxy_server {

/// What the stored upstream text names.
enum class UpstreamKind {
    direct,       ///< absent or exactly "DIRECT"
    http,         ///< HTTP proxy over plain TCP
    https,        ///< HTTP proxy spoken to inside TLS
    socks4,
    socks5,
    shadowsocks,  ///< "ss" or "shadowsocks"
    unsupported,  ///< parses, with another scheme (`url->scheme` names it)
    invalid,      ///< does not parse (`parse_error` says why)
    /// Parses, but must not be used (`parse_error` says why): credentials
    /// holding a control character, or the worker's own address. Every
    /// request through it is refused; none goes another way.
    unusable,
};

/// Where a proxy without a written port is reached. The defaults differ by
/// path for http and https proxies, and on purpose: CONNECT tunnels have
/// always dialled 8080 (the usual port of HTTP proxies), while plain
/// requests go through the HTTP client, which takes the scheme's own port
/// (80, 443). Profiles stored with port-less URLs rely on both, so both stay;
/// this is the one place that knows it.
enum class UpstreamPath { tunnel, plain_request };
std::uint16_t default_proxy_port(UpstreamKind kind, UpstreamPath path);

struct EnvironmentProxies;

/// The parsed upstream of one worker; shared read-only by every connection.
struct Upstream {
    UpstreamKind kind = UpstreamKind::direct;
    std::optional<std::string> text;  ///< as stored; absent for direct
    std::optional<UpstreamUrl> url;   ///< every kind but direct and invalid
    std::string parse_error;          ///< kind invalid: the URL parser's message; unusable: why
    /// The worker's own listening port on 127.0.0.1 (0: unknown). Nothing
    /// is ever dialled there: a request to it would come back to us.
    std::uint16_t self_port = 0;
    /// `ignore_proxy_certificate`: an https proxy's certificate is not checked.
    bool ignore_certificate = false;
    /// kind https: the client context (system store, or no verification).
    std::shared_ptr<boost::asio::ssl::context> tls;
    /// Kinds invalid and unsupported: the text plain requests are refused
    /// with ("Proxy configuration error: {}").
    std::optional<std::string> plain_refusal;
    /// The process environment's proxies, read once at start-up; they
    /// serve direct and bypassed plain requests only.
    std::shared_ptr<const EnvironmentProxies> environment;

    bool is_direct() const noexcept { return kind == UpstreamKind::direct; }
    /// True when (host, port) names this worker's own listening address.
    bool is_self(std::string_view host, std::uint16_t port) const;
    /// The proxy's host for dialling ("127.0.0.1" when the URL has none).
    std::string proxy_host() const { return url ? url->connect_host() : std::string("127.0.0.1"); }
    /// The written port, or the kind's default on `path`.
    std::uint16_t proxy_port(UpstreamPath path) const {
        return url && url->port ? *url->port : default_proxy_port(kind, path);
    }
    /// The text for logs, without user name and password; "DIRECT" when absent.
    std::string redacted() const;
};
using UpstreamHandle = std::shared_ptr<const Upstream>;

/// How long a plain request waits: for a connection (name resolution,
/// TCP, the upstream's handshake) and, once connected, for the next bytes
/// from the origin or upstream while it has nothing to pass on.
struct HttpLimits {
    std::chrono::milliseconds connect{30'000};
    std::chrono::milliseconds idle{120'000};
};

/// Time limits of plain requests towards origins and upstreams: the
/// defaults, or milliseconds from VESPRA_CONNECT_TIMEOUT_MS and
/// VESPRA_IDLE_TIMEOUT_MS (tests lower them).
const HttpLimits& plain_http_limits();

/// One entry of NO_PROXY.
struct NoProxyRule {
    std::string host;                   ///< lower case, no leading dot, no brackets
    std::optional<std::uint16_t> port;  ///< only this port, when written
    /// An address block ("10.0.0.0/8"); `host` is then the address.
    std::optional<unsigned> prefix;
};

/// HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY, each name in lower case
/// first, then in upper case. A value without a scheme is an http proxy;
/// socks5h and socks4a are our socks5 and socks4 (which send names to the
/// proxy either way).
struct EnvironmentProxies {
    UpstreamHandle http;   ///< for http:// targets (ALL_PROXY when no HTTP_PROXY)
    UpstreamHandle https;  ///< for https:// targets (ALL_PROXY when no HTTPS_PROXY)
    bool no_proxy_all = false;  ///< NO_PROXY is "*"
    std::vector<NoProxyRule> no_proxy;

    /// The proxy a target goes through, or null for a direct request.
    /// `host` as the URL names it (brackets allowed).
    UpstreamHandle for_target(std::string_view host, std::uint16_t port, bool tls) const;
};

/// Reads the environment's proxies through `get` (getenv in the worker);
/// null when none is set.
std::shared_ptr<const EnvironmentProxies> read_environment_proxies(const char* (*get)(const char*),
                                                                   std::uint16_t self_port = 0);

/// Parses a NO_PROXY value (entries separated by commas or white space).
std::vector<NoProxyRule> parse_no_proxy(std::string_view text, bool& all);

/// Reads the stored text once, with the environment's proxies. Never
/// fails: an unparsable text becomes kind invalid, and each path answers
/// it as it always has; credentials with a control character, or a proxy
/// at `self_port` on this machine's loopback, make it unusable (an
/// environment proxy too).
UpstreamHandle make_upstream(std::optional<std::string> text, bool ignore_certificate, std::uint16_t self_port = 0);

}  // namespace vespra::proxy_server

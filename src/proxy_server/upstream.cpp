/*
 * Turns the configured upstream proxy text into a shared Upstream record. make_upstream classifies
 * the URL scheme and marks the upstream unusable when its credentials hold control characters or
 * its URL points back at this proxy. Kinds other than shadowsocks and socks4 get an HTTP client
 * built on the proxy text, and https also gets one TLS client context shared by all tunnels. The
 * helpers give default ports, a redacted display text, and the check for a target that names this
 * proxy itself.
 */
#include "proxy_server/upstream.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/text.hpp"
#include "proxy_server/proxy_server.hpp"
#include "proxy_server/wire.hpp"

namespace vespra::proxy_server {

// The tunnel path of http and https defaults to 8080, and other paths to the scheme's own 80 or
// 443; kinds not listed return 0.
std::uint16_t default_proxy_port(UpstreamKind kind, UpstreamPath path) {
    switch (kind) {
        case UpstreamKind::http: return path == UpstreamPath::tunnel ? 8080 : 80;
        case UpstreamKind::https: return path == UpstreamPath::tunnel ? 8080 : 443;
        case UpstreamKind::socks4:
        case UpstreamKind::socks5: return 1080;
        case UpstreamKind::shadowsocks: return 8388;
        default: return 0;
    }
}

// With no text the upstream is direct and is shown as DIRECT; otherwise the URL is redacted before
// display.
std::string Upstream::redacted() const { return text ? redact_upstream(*text) : std::string("DIRECT"); }

// A self_port of 0 turns the check off, so no target then counts as this proxy.
bool Upstream::is_self(std::string_view host, std::uint16_t port) const {
    return self_port != 0 && port == self_port && names_own_host(host);
}

namespace {

// Only bytes below 0x20 and DEL count; bytes at or above 0x80 pass, so UTF-8 letters in
// credentials are kept.
bool has_control_character(std::string_view bytes) {
    return std::any_of(bytes.begin(), bytes.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

}  // namespace

UpstreamHandle make_upstream(std::optional<std::string> text, bool ignore_certificate, std::uint16_t self_port) {
    auto up = std::make_shared<Upstream>();
    up->ignore_certificate = ignore_certificate;
    up->self_port = self_port;
    // For direct text no URL is parsed, and text, url and kind keep their defaults.
    if (!is_direct(text)) {
        up->text = std::move(text);
        auto parsed = parse_upstream_url(*up->text);
        // A parse failure keeps the text but leaves url empty, so the credential and self checks
        // below are skipped.
        if (!parsed) {
            up->kind = UpstreamKind::invalid;
            up->parse_error = parsed.error().message;
        } else {
            const std::string& s = parsed->scheme;
            if (s == "http") up->kind = UpstreamKind::http;
            else if (s == "https") up->kind = UpstreamKind::https;
            else if (s == "socks4") up->kind = UpstreamKind::socks4;
            else if (s == "socks5") up->kind = UpstreamKind::socks5;
            else if (s == "ss" || s == "shadowsocks") up->kind = UpstreamKind::shadowsocks;
            else up->kind = UpstreamKind::unsupported;
            // The URL is kept even for an unsupported scheme, though the checks below then skip
            // it.
            up->url = std::move(*parsed);
        }
    }
    if (up->url && up->kind != UpstreamKind::unsupported) {
        // A pasted password often ends in a line break, and no proxy
        // protocol can carry one: such credentials would be cut or
        // rejected on the wire, and nothing may then fall back to
        // another route.
        if (has_control_character(up->url->username) ||
            (up->url->password && has_control_character(*up->url->password))) {
            up->kind = UpstreamKind::unusable;
            up->parse_error = "the upstream proxy's user name or password holds a control character";
        } else if (self_port != 0 && upstream_points_at(*up->text, self_port)) {
            up->kind = UpstreamKind::unusable;
            up->parse_error = fmt::format("the upstream proxy is this proxy's own address (127.0.0.1:{})", self_port);
        }
    }
    if (up->kind == UpstreamKind::unusable) {
        // An unusable upstream gets the error in http_client in place of a client, carrying the
        // same message.
        up->http_client = make_error(up->parse_error);
    } else if (up->text && up->kind != UpstreamKind::shadowsocks && up->kind != UpstreamKind::socks4) {
        up->http_client = build_http_client_with_proxy(*up->text);
        if (up->http_client) {
            // These settings apply only when building succeeded; a failed build keeps its error in
            // http_client.
            up->http_client->ignore_proxy_certificate(ignore_certificate);
            up->http_client->limits(plain_http_limits());
        }
    }
    if (up->kind == UpstreamKind::https) {
        namespace ssl = boost::asio::ssl;
        auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
        ctx->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1);
        // The system's store, which OpenSSL lets SSL_CERT_FILE / SSL_CERT_DIR
        // point elsewhere. Loaded once: every tunnel shares the context.
        boost::system::error_code ec;
        // Errors from these two calls go into ec instead of throwing, so the context is stored
        // either way.
        ctx->set_default_verify_paths(ec);
        ctx->set_verify_mode(ignore_certificate ? ssl::verify_none : ssl::verify_peer, ec);
        up->tls = std::move(ctx);
    }
    return up;
}

}  // namespace vespra::proxy_server

/*
 * Turns the stored upstream text and the process environment's proxy variables into shared,
 * read-only Upstream values. build_upstream classifies a text by its parsed scheme, marks
 * credentials holding control characters or a URL pointing back at this worker as unusable, and
 * builds one TLS client context for an https proxy. make_upstream attaches the environment proxies
 * read through getenv; each environment value is normalised and built by the same routine.
 * EnvironmentProxies::for_target then picks the http or https proxy for a target unless a NO_PROXY
 * rule matches it by name, port, address or address block.
 */
#include "proxy_server/upstream/upstream.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <fmt/format.h>

#include "common/text.hpp"
#include "proxy_server/proxy_server.hpp"
#include "proxy_server/wire.hpp"

namespace vespra::proxy_server {
namespace {

// The cast to unsigned char keeps bytes at or above 0x80, such as UTF-8 in a password, from
// reading as negative and counting as controls.
bool has_control_character(std::string_view bytes) {
    return std::any_of(bytes.begin(), bytes.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

/// The upstream value of one text, without the environment's proxies.
std::shared_ptr<Upstream> build_upstream(std::optional<std::string> text, bool ignore_certificate,
                                         std::uint16_t self_port) {
    auto up = std::make_shared<Upstream>();
    up->ignore_certificate = ignore_certificate;
    up->self_port = self_port;
    // Absent text and exactly "DIRECT" leave kind direct with no text and no url.
    if (!is_direct(text)) {
        up->text = std::move(text);
        auto parsed = parse_upstream_url(*up->text);
        if (!parsed) {
            up->kind = UpstreamKind::invalid;
            up->parse_error = parsed.error().message;
            up->plain_refusal = up->parse_error;
        } else {
            const std::string& s = parsed->scheme;
            if (s == "http") up->kind = UpstreamKind::http;
            else if (s == "https") up->kind = UpstreamKind::https;
            else if (s == "socks4") up->kind = UpstreamKind::socks4;
            else if (s == "socks5") up->kind = UpstreamKind::socks5;
            else if (s == "ss" || s == "shadowsocks") up->kind = UpstreamKind::shadowsocks;
            else {
                up->kind = UpstreamKind::unsupported;
                up->plain_refusal = "Unsupported proxy scheme: " + s;
            }
            // The url is kept for unsupported schemes too, so url->scheme can name the refused
            // scheme.
            up->url = std::move(*parsed);
        }
    }
    // Invalid texts have no url and unsupported ones are refused already, so only the five usable
    // kinds reach these checks.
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
        // Only a kind changed to unusable by one of the two checks above gets a refusal text here.
        if (up->kind == UpstreamKind::unusable) up->plain_refusal = up->parse_error;
    }
    // An https text that was made unusable above no longer has kind https, so it gets no TLS
    // context.
    if (up->kind == UpstreamKind::https) {
        namespace ssl = boost::asio::ssl;
        auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
        // With SSLv2, SSLv3, TLS 1.0 and TLS 1.1 switched off, only TLS 1.2 and later can be
        // negotiated.
        ctx->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1);
        // The system's store, which OpenSSL lets SSL_CERT_FILE / SSL_CERT_DIR
        // point elsewhere. Loaded once: every connection shares the context.
        boost::system::error_code ec;
        // The error_code overloads report failure through ec instead of throwing.
        ctx->set_default_verify_paths(ec);
        ctx->set_verify_mode(ignore_certificate ? ssl::verify_none : ssl::verify_peer, ec);
        up->tls = std::move(ctx);
    }
    return up;
}

/// An environment proxy value as an upstream: no scheme means http, and
/// the forms that name the resolving side are ours already.
UpstreamHandle environment_upstream(std::string text, std::uint16_t self_port) {
    auto scheme_end = text.find("://");
    if (scheme_end == std::string::npos) {
        text = "http://" + text;
    } else {
        auto scheme = text::lower_ascii(std::string_view(text).substr(0, scheme_end));
        if (scheme == "socks5h") text = "socks5" + text.substr(scheme_end);
        else if (scheme == "socks4a") text = "socks4" + text.substr(scheme_end);
    }
    // Environment proxies never skip certificate checks: ignore_certificate is always false here.
    return build_upstream(std::move(text), false, self_port);
}

bool in_block(const asio::ip::address& a, const asio::ip::address& b, unsigned prefix) {
    if (a.is_v6() != b.is_v6()) return false;
    if (a.is_v6()) {
        if (prefix > 128) return false;
        return asio::ip::make_network_v6(a.to_v6(), prefix).canonical() ==
               asio::ip::make_network_v6(b.to_v6(), prefix).canonical();
    }
    if (prefix > 32) return false;
    return asio::ip::make_network_v4(a.to_v4(), prefix).canonical() ==
           asio::ip::make_network_v4(b.to_v4(), prefix).canonical();
}

}  // namespace

std::uint16_t default_proxy_port(UpstreamKind kind, UpstreamPath path) {
    switch (kind) {
        case UpstreamKind::http: return path == UpstreamPath::tunnel ? 8080 : 80;
        case UpstreamKind::https: return path == UpstreamPath::tunnel ? 8080 : 443;
        case UpstreamKind::socks4:
        case UpstreamKind::socks5: return 1080;
        case UpstreamKind::shadowsocks: return 8388;
        // Direct, invalid, unsupported and unusable have no port of their own and give 0.
        default: return 0;
    }
}

std::string redact_upstream(std::string_view upstream) {
    // A password may hold any character, "/", "?", "#" and "@" among them
    // when written raw: everything up to the last "@" is user information,
    // whatever the URL parser would make of it.
    std::string_view kept = upstream;
    std::string_view scheme;
    if (auto scheme_end = upstream.find("://"); scheme_end != std::string_view::npos) {
        scheme = upstream.substr(0, scheme_end + 3);
        kept = upstream.substr(scheme_end + 3);
    }
    if (auto at = kept.rfind('@'); at != std::string_view::npos) kept.remove_prefix(at + 1);
    std::string out;
    auto append = [&](std::string_view part) {
        for (char c : part) {
            if (out.size() >= MAX_LOGGED_URL) break;
            auto b = static_cast<unsigned char>(c);
            // One log line stays one line.
            if (b < 0x20 || b == 0x7F)
                out += fmt::format("\\x{:02x}", b);
            else
                out += c;
        }
    };
    append(scheme);
    append(kept);
    if (out.size() >= MAX_LOGGED_URL) out += fmt::format("... ({} bytes)", upstream.size());
    return out;
}

std::string Upstream::redacted() const { return text ? redact_upstream(*text) : std::string("DIRECT"); }

bool Upstream::is_self(std::string_view host, std::uint16_t port) const {
    return self_port != 0 && port == self_port && names_own_host(host);
}

std::vector<NoProxyRule> parse_no_proxy(std::string_view text, bool& all) {
    std::vector<NoProxyRule> out;
    // `all` is reset first, so it reports only this text.
    all = false;
    std::size_t i = 0;
    while (i < text.size()) {
        auto end = text.find_first_of(", \t", i);
        if (end == std::string_view::npos) end = text.size();
        auto entry = text::trim_ascii(text.substr(i, end - i));
        i = end + 1;
        if (entry.empty()) continue;
        if (entry == "*") {
            all = true;
            continue;
        }
        NoProxyRule rule;
        std::string_view host = entry;
        if (host.front() == '[') {
            auto close = host.find(']');
            if (close == std::string_view::npos) continue;
            if (close + 1 < host.size() && host[close + 1] == ':') rule.port = text::parse_u16(host.substr(close + 2));
            host = host.substr(1, close - 1);
        } else if (auto slash = host.find('/'); slash != std::string_view::npos) {
            auto bits = text::parse_u16(host.substr(slash + 1));
            if (!bits) continue;
            rule.prefix = *bits;
            host = host.substr(0, slash);
        } else if (auto colon = host.find(':'); colon != std::string_view::npos && host.rfind(':') == colon) {
            rule.port = text::parse_u16(host.substr(colon + 1));
            // A port that does not parse drops the whole entry rather than widening it to every
            // port.
            if (!rule.port) continue;
            host = host.substr(0, colon);
        }
        // "*.example.com" and ".example.com" both end up as "example.com", which the suffix match
        // in for_target treats as that name and every name below it.
        if (host.starts_with("*.")) host.remove_prefix(1);
        while (!host.empty() && host.front() == '.') host.remove_prefix(1);
        while (!host.empty() && host.back() == '.') host.remove_suffix(1);
        if (host.empty()) continue;
        rule.host = text::lower_ascii(host);
        out.push_back(std::move(rule));
    }
    return out;
}

// The target is normalised as the rules are: brackets, trailing dots and case are removed before
// comparing.
UpstreamHandle EnvironmentProxies::for_target(std::string_view host, std::uint16_t port, bool tls) const {
    const UpstreamHandle& proxy = tls ? https : http;
    // NO_PROXY "*" or no proxy for this scheme both mean a direct request.
    if (!proxy || no_proxy_all) return nullptr;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    const std::string name = text::lower_ascii(host);
    const auto address = wire::parse_ip_literal(name);
    for (const auto& rule : no_proxy) {
        if (rule.port && *rule.port != port) continue;
        auto rule_address = wire::parse_ip_literal(rule.host);
        // An address block only matches an address literal; a target given by name never falls
        // inside a block.
        if (rule.prefix) {
            if (address && rule_address && in_block(*address, *rule_address, *rule.prefix)) return nullptr;
            continue;
        }
        if (rule_address) {
            if (address && *address == *rule_address) return nullptr;
            continue;
        }
        // A name matches itself and every name below it.
        if (name == rule.host) return nullptr;
        // The dot check keeps rule "example.com" from matching "badexample.com" while
        // "a.example.com" matches.
        if (name.size() > rule.host.size() && name.ends_with(rule.host) &&
            name[name.size() - rule.host.size() - 1] == '.')
            return nullptr;
    }
    return proxy;
}

std::shared_ptr<const EnvironmentProxies> read_environment_proxies(const char* (*get)(const char*),
                                                                   std::uint16_t self_port) {
    // The lower-case name wins; a variable set to the empty string counts as unset, so
    // "http_proxy=" falls through to HTTP_PROXY.
    auto pick = [get](const char* lower, const char* upper) -> std::optional<std::string> {
        const char* v = get(lower);
        if (!v || !*v) v = get(upper);
        if (!v || !*v) return std::nullopt;
        return std::string(v);
    };
    auto http = pick("http_proxy", "HTTP_PROXY");
    auto https = pick("https_proxy", "HTTPS_PROXY");
    auto all = pick("all_proxy", "ALL_PROXY");
    // Null, not an empty object, when none of the three proxy variables is set; NO_PROXY alone is
    // then not read at all.
    if (!http && !https && !all) return nullptr;
    auto env = std::make_shared<EnvironmentProxies>();
    // Without its own variable, http and https share the single Upstream built from ALL_PROXY.
    UpstreamHandle every = all ? environment_upstream(*all, self_port) : nullptr;
    env->http = http ? environment_upstream(*http, self_port) : every;
    env->https = https ? environment_upstream(*https, self_port) : every;
    if (auto no = pick("no_proxy", "NO_PROXY")) env->no_proxy = parse_no_proxy(*no, env->no_proxy_all);
    return env;
}

// The environment is read from getenv on every call; the captureless lambda converts to the plain
// function pointer read_environment_proxies takes.
UpstreamHandle make_upstream(std::optional<std::string> text, bool ignore_certificate, std::uint16_t self_port) {
    auto up = build_upstream(std::move(text), ignore_certificate, self_port);
    up->environment =
        read_environment_proxies([](const char* name) -> const char* { return std::getenv(name); }, self_port);
    return up;
}

}  // namespace vespra::proxy_server

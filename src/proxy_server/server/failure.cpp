/*
 * Turns a connector's Failure into the words and HTTP answer each route gives its client, and logs
 * it the way that route logs. tunnel_text holds the base wording, which raw_tunnel_reply, the
 * Shadowsocks answers and the fallbacks of the other two functions reuse. inline_connect_answer
 * and plain_request_answer each pick a status and body by kind. Shadowsocks kinds get the same
 * answer on both routes, while step-by-step SOCKS wording is kept for plain requests through a
 * SOCKS4 upstream.
 */
#include "proxy_server/server/failure.hpp"

#include "common/logging.hpp"
#include "proxy_server/upstream/upstream.hpp"

namespace vespra::proxy_server {
namespace {

// The logger is looked up on the first call and kept in a function-local static, so later calls
// reuse it; C++ makes that first initialisation thread-safe.
const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get(log::SERVER);
    return l;
}

using Kind = Failure::Kind;

// The four kinds a SOCKS connector reports; plain_request_answer needs them grouped to give them
// SOCKS4 wording.
bool is_socks(Kind kind) {
    return kind == Kind::socks_unreachable || kind == Kind::socks_request || kind == Kind::socks_reply ||
           kind == Kind::socks_refused;
}

/// The cause as an inline CONNECT shows it: a refusing proxy's whole reply.
std::string inline_detail(const Failure& f) {
    // A refusing proxy's reply head is in reply_text, not detail, so the inline answer shows the
    // proxy's whole reply; every other kind passes detail unchanged.
    if (f.kind == Kind::proxy_refused) return "Upstream proxy CONNECT failed: " + f.reply_text;
    return f.detail;
}

/// The Shadowsocks answers, the same on inline CONNECT and plain requests.
FailureAnswer shadowsocks_answer(const Failure& f) {
    switch (f.kind) {
        case Kind::ss_cipher: return {502, "Bad SS cipher: " + f.detail};
        case Kind::ss_settings: return {502, "SS config error: " + f.detail};
        // ss_credentials carries no useful detail, so its body takes the fixed usage sentence from
        // tunnel_text.
        case Kind::ss_credentials: return {502, "SS config error: " + tunnel_text(f)};
        default: return {502, "SS connect: " + f.detail};
    }
}

}  // namespace

std::string tunnel_text(const Failure& f) {
    switch (f.kind) {
        case Kind::unusable: return "Upstream proxy unusable: " + f.detail;
        case Kind::timed_out: return "Upstream connection timed out: " + f.detail;
        case Kind::proxy_refused: return "Upstream proxy CONNECT failed: " + f.detail;
        case Kind::ss_credentials:
            return "Shadowsocks requires method and password (URL: ss://method:password@host:port)";
        case Kind::ss_cipher:
            return "Unsupported Shadowsocks cipher: " + f.detail + ". Use e.g. aes-256-gcm, chacha20-ietf-poly1305, aes-128-gcm";
        case Kind::ss_settings: return "Invalid Shadowsocks config: " + f.detail;
        case Kind::ss_connect: return "Shadowsocks connection failed: " + f.detail;
        default: return f.detail;
    }
}

std::string raw_tunnel_reply(const Failure& f) {
    // An empty result tells the caller to close the raw tunnel without writing any reply.
    if (f.kind == Kind::proxy_tls || f.kind == Kind::unusable || f.kind == Kind::self) return tunnel_text(f);
    return {};
}

// Each enumerator has a case that returns, so the line after the switch is reached only by a kind
// value outside the enumeration.
FailureAnswer inline_connect_answer(const Failure& f, std::string_view authority) {
    const std::string detail = inline_detail(f);
    switch (f.kind) {
        case Kind::unreachable:
        case Kind::self:
            logger()->error("Failed to connect to {}: {}", authority, detail);
            return {502, "Connection failed: " + detail};
        case Kind::invalid_url: return {502, "Invalid upstream URL"};
        case Kind::unusable:
            logger()->error("Upstream proxy unusable: {}", detail);
            return {502, "Proxy configuration error: " + detail};
        case Kind::timed_out:
            logger()->warn("Connecting to {} timed out: {}", authority, detail);
            // The only answer that is 504 rather than 502, and the only one logged as a warning.
            return {504, "Gateway Timeout: " + detail};
        // A client that hung up is not logged, and its body is the bare detail.
        case Kind::client_gone: return {502, detail};
        case Kind::unsupported: return {502, "Unsupported upstream scheme"};
        case Kind::socks_unreachable:
        case Kind::socks_request:
        case Kind::socks_reply:
        case Kind::socks_refused:
            logger()->error("SOCKS connection failed: {}", detail);
            return {502, "SOCKS connection failed: " + detail};
        case Kind::ss_credentials:
        case Kind::ss_cipher:
        case Kind::ss_settings:
        case Kind::ss_connect:
            logger()->error("Shadowsocks connection failed: {}", tunnel_text(f));
            return shadowsocks_answer(f);
        case Kind::proxy_unreachable:
        case Kind::proxy_refused:
        case Kind::proxy_tls:
        case Kind::origin_tls:
        case Kind::early_payload:
            logger()->error("HTTP proxy CONNECT failed: {}", detail);
            return {502, "Proxy connection failed: " + detail};
    }
    return {502, "Proxy connection failed: " + tunnel_text(f)};
}

// Shadowsocks kinds are answered first, whatever the upstream's kind, and are not logged here.
FailureAnswer plain_request_answer(const Failure& f, const Upstream& up) {
    switch (f.kind) {
        case Kind::ss_credentials:
        case Kind::ss_cipher:
        case Kind::ss_settings:
        case Kind::ss_connect: return shadowsocks_answer(f);
        default: break;
    }
    // SOCKS kinds from a non-SOCKS4 upstream skip this block and get the generic "Request failed"
    // wording below.
    if (is_socks(f.kind) && up.kind == UpstreamKind::socks4) {
        switch (f.kind) {
            case Kind::socks_unreachable:
                logger()->error("Failed to connect to SOCKS4 proxy {}:{}: {}", up.proxy_host(),
                                up.proxy_port(UpstreamPath::plain_request), f.detail);
                return {502, "Failed to connect to SOCKS4 proxy: " + f.detail};
            case Kind::socks_request:
                logger()->error("Failed to send SOCKS4 CONNECT request: {}", f.detail);
                return {502, "Failed to send SOCKS4 request: " + f.detail};
            case Kind::socks_reply:
                logger()->error("Failed to read SOCKS4 response: {}", f.detail);
                return {502, "Failed to read SOCKS4 response: " + f.detail};
            default:
                // This case catches socks_refused; the reply byte is cast to unsigned so it logs
                // as a number, not a character.
                logger()->error("SOCKS4 connection failed, response code: {}", static_cast<unsigned>(f.code));
                return {502, "SOCKS4 connection failed"};
        }
    }
    // Every remaining kind, SOCKS5 failures included, is logged and answered with its tunnel_text.
    const std::string text = tunnel_text(f);
    logger()->error("Request failed: {}", text);
    return {502, "Request failed: " + text};
}

}  // namespace vespra::proxy_server

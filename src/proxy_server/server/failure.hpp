#pragma once
// The proxy server's one vocabulary of failures to open a next hop. A
// connector says what failed (`Failure::Kind`, which callers test) and why
// (`detail`, the cause as text, never a secret); the words each route puts
// around it (a raw tunnel's error, an inline CONNECT's answer, a plain
// request's answer, and their log lines) are all chosen in failure.cpp.

#include <cstdint>
#include <string>
#include <string_view>

namespace vespra::proxy_server {

struct Upstream;

struct Failure {
    enum class Kind {
        unreachable,        ///< the destination, dialled directly, could not be reached
        self,               ///< the destination is this worker's own address
        timed_out,          ///< set-up took longer than the connect limit
        client_gone,        ///< the client hung up during set-up
        invalid_url,        ///< the upstream text does not parse
        unusable,           ///< the upstream must not be used
        unsupported,        ///< a scheme no connector serves
        proxy_unreachable,  ///< the http / https proxy could not be reached, or its exchange failed
        proxy_refused,      ///< the http proxy answered our CONNECT with another status
        proxy_tls,          ///< TLS with an https proxy failed (set-up, handshake or certificate)
        origin_tls,         ///< TLS with an https:// origin failed
        early_payload,      ///< the proxy sent bytes before our TLS with the origin began
        socks_unreachable,  ///< the SOCKS proxy could not be reached
        socks_request,      ///< a SOCKS request could not be written, or the target cannot be named
        socks_reply,        ///< a SOCKS reply could not be read (or was malformed)
        socks_refused,      ///< the SOCKS proxy refused (SOCKS4: `code` is its reply byte)
        ss_credentials,     ///< a Shadowsocks URL without method or password
        ss_cipher,          ///< a Shadowsocks method not in the table (`detail` is the method)
        ss_settings,        ///< Shadowsocks settings refused
        ss_connect,         ///< reaching the Shadowsocks server or sending the header failed
    };
    Kind kind;
    std::string detail;
    std::uint8_t code = 0;   ///< socks_refused through SOCKS4: the proxy's reply byte
    std::string reply_text;  ///< proxy_refused: the proxy's whole reply head
};

/// Why a request or tunnel to the worker's own address is refused.
inline constexpr std::string_view SELF_CONNECT_TEXT = "refusing to connect to this proxy's own address";

/// The failure as a raw CONNECT tunnel's error text (logged by its caller).
std::string tunnel_text(const Failure& failure);

/// The 502 body a raw CONNECT client gets: only failures it can act on (a
/// proxy whose TLS fails, an upstream that must not be used, a destination
/// that is this proxy) are answered; others close without a reply (empty).
std::string raw_tunnel_reply(const Failure& failure);

/// An answer of the proxy's own: status and body text.
struct FailureAnswer {
    unsigned status;
    std::string body;
};

/// An inline CONNECT's answer for the failure, logged as that route logs it.
FailureAnswer inline_connect_answer(const Failure& failure, std::string_view authority);

/// A plain request's answer for the failure, logged as that route logs it.
FailureAnswer plain_request_answer(const Failure& failure, const Upstream& upstream);

}  // namespace vespra::proxy_server

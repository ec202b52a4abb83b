#pragma once
// Wire formats of the local proxy and its upstream handshakes, as pure
// functions over bytes: no I/O, no allocation beyond the results. Every
// parser that may see a partial message has an explicit "need more"
// outcome, so the coroutines around them only read and feed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/address.hpp>

#include "common/host_port.hpp"
#include "common/text.hpp"

namespace vespra::proxy_server::wire {

// ---- fixed replies on a raw CONNECT connection ----------------------------

inline constexpr std::string_view REPLY_BLOCKED =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 24\r\n\r\nBlocked by DNS blocklist";
inline constexpr std::string_view REPLY_BAD_REQUEST = "HTTP/1.1 400 Bad Request\r\n\r\n";
inline constexpr std::string_view REPLY_ESTABLISHED = "HTTP/1.1 200 Connection Established\r\n\r\n";
static_assert(REPLY_BLOCKED.size() == 70);
static_assert(REPLY_BAD_REQUEST.size() == 28);
static_assert(REPLY_ESTABLISHED.size() == 39);
/// "HTTP/1.1 502 Bad Gateway" with `body` (a short text) and its length.
std::string bad_gateway_reply(std::string_view body);

/// Port used when a CONNECT target names none (or an unreadable one).
inline constexpr std::uint16_t DEFAULT_TUNNEL_PORT = 443;

// ---- small text helpers ----------------------------------------------------

/// True when every byte is visible ASCII (0x20..0x7E) or a tab.
bool is_visible_ascii(std::string_view value);

/// True when `value` may stand as a header field value: tabs, spaces,
/// visible ASCII and bytes from 0x80 up (text in other encodings, UTF-8
/// mostly, which HTTP passes on as opaque octets); no other control byte.
bool is_field_value_text(std::string_view value);

/// The address an IP literal (no brackets, no zone) names, or nothing for
/// any other text.
std::optional<boost::asio::ip::address> parse_ip_literal(std::string_view host);

/// True for the addresses the worker's listener answers on: 127.0.0.1 and
/// 0.0.0.0, also when written as IPv4-mapped IPv6 addresses.
bool is_listener_address(boost::asio::ip::address address);

// ---- request heads ---------------------------------------------------------

/// Offset just past the first blank line of `buffer` ("\n\n" or "\n\r\n"
/// ends a head), or nothing while the head is incomplete.
std::optional<std::size_t> find_head_end(std::string_view buffer);

/// Calls `each` with the elements of a comma-separated field value
/// ("chunked", "keep-alive, Upgrade"), trimmed of spaces and tabs, empty
/// ones skipped, until it returns true; true when one did.
template <class Each>
bool any_list_element(std::string_view value, Each&& each) {
    while (!value.empty()) {
        const auto comma = value.find(',');
        const auto element = text::trim_ascii(value.substr(0, comma));
        if (!element.empty() && each(element)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

/// A tunnel target as the client wrote it; without a readable port text
/// the port is DEFAULT_TUNNEL_PORT.
struct TunnelTarget : HostPort {
    bool port_written = false;  ///< a port text was present and read
    bool operator==(const TunnelTarget&) const = default;
};
/// Bracketed IPv6 literals ("[::1]:443") are split at the closing bracket
/// and lose their brackets.
TunnelTarget split_target(std::string_view target);

/// Outcome of reading the request line of a gathered CONNECT head.
enum class ConnectHeadError {
    empty,    ///< no line at all: "Empty CONNECT request"
    invalid,  ///< not "CONNECT <target>": "Invalid CONNECT request"
};
using ConnectHead = std::variant<TunnelTarget, ConnectHeadError>;
/// Reads the first line of `head` (lines end at "\n", a "\r" before it is
/// dropped); the method must be exactly "CONNECT".
ConnectHead parse_connect_head(std::string_view head);

/// True when the first bytes of a connection announce a CONNECT request:
/// the first (at most 7) bytes, upper-cased, read "CONNECT".
bool looks_like_connect(std::string_view first_bytes);

// ---- HTTP CONNECT to an upstream proxy ------------------------------------

/// "CONNECT h:p HTTP/1.1\r\nHost: h:p\r\n[Proxy-Authorization: Basic ..]\r\n";
/// credentials only when `username` is not empty.
std::string http_connect_request(std::string_view host, std::uint16_t port, std::string_view username,
                                 std::string_view password);

/// Upper bound of an upstream CONNECT reply head we are willing to read.
inline constexpr std::size_t MAX_UPSTREAM_REPLY_HEAD = 64 * 1024;

struct UpstreamReplyNeedMore {};
struct UpstreamReply {
    bool accepted = false;
    std::string status_line;  ///< first line, "\r" removed (may be empty)
    std::size_t head_length = 0;  ///< bytes of the reply head; the rest is tunnel payload
    /// The head never ended: the proxy closed first, or it passed the bound.
    /// Such a reply is never accepted: its bytes must not become tunnel data.
    bool cut_short = false;
};
using UpstreamReplyParse = std::variant<UpstreamReplyNeedMore, UpstreamReply>;
/// Judges the reply read so far. `closed` says the proxy ended the stream
/// (or the bound was reached), so what is there must be judged as it is.
/// Accepted iff the head is complete, and starts "HTTP/1.1 200" or
/// "HTTP/1.0 200".
UpstreamReplyParse parse_upstream_connect_reply(std::string_view bytes, bool closed);

// ---- SOCKS4 / SOCKS4a ------------------------------------------------------

inline constexpr std::size_t SOCKS4_REPLY_SIZE = 8;
inline constexpr std::uint8_t SOCKS4_GRANTED = 0x5A;

/// 04 01 port(be) ipv4 00.
std::array<std::uint8_t, 9> socks4_connect_request(std::array<std::uint8_t, 4> ipv4, std::uint16_t port);
/// 04 01 port(be) 00 00 00 01 00 host 00 (the destination named for the proxy).
std::string socks4a_connect_request(std::string_view host, std::uint16_t port);

struct NeedMore {
    std::size_t total;  ///< bytes the whole message needs, as far as known
};
enum class Socks4Reply { granted, refused };
/// Judges an 8-byte reply by its second byte only.
std::variant<NeedMore, Socks4Reply> parse_socks4_reply(std::string_view bytes);

// ---- SOCKS5 (RFC 1928, RFC 1929) -------------------------------------------

/// 05 n methods: 00, plus 02 when credentials are offered.
std::string socks5_greeting(bool offer_password);

enum class Socks5Error {
    bad_version,           ///< reply does not start with 05 (or 01 for auth)
    no_acceptable_method,  ///< server chose FF or a method we did not offer
    auth_rejected,         ///< RFC 1929 status other than 00
    field_too_long,        ///< user name, password or host over 255 bytes
    bad_address_type,      ///< reply names an unknown address type
    reply_failure,         ///< CONNECT reply code other than 00 (see code)
};
struct Socks5Failure {
    Socks5Error error;
    std::uint8_t code = 0;  ///< the REP field for reply_failure
};
/// Message text of a failure.
std::string socks5_message(const Socks5Failure& failure);

/// Method selection reply: the chosen method (00 or 02).
std::variant<NeedMore, std::uint8_t, Socks5Failure> parse_socks5_method(std::string_view bytes, bool offered_password);
/// RFC 1929 request: 01 ulen user plen pass.
std::variant<std::string, Socks5Failure> socks5_auth_request(std::string_view username, std::string_view password);
/// RFC 1929 reply: success or auth_rejected.
std::variant<NeedMore, bool, Socks5Failure> parse_socks5_auth_reply(std::string_view bytes);
/// CONNECT request; an IPv4/IPv6 literal travels as an address, any other
/// host as a domain name for the proxy to resolve.
std::variant<std::string, Socks5Failure> socks5_connect_request(std::string_view host, std::uint16_t port);
/// CONNECT reply: on success, its full length (the bound address is
/// skipped, the next byte belongs to the destination).
std::variant<NeedMore, std::size_t, Socks5Failure> parse_socks5_connect_reply(std::string_view bytes);

}  // namespace vespra::proxy_server::wire

/*
 * Builds and parses the bytes exchanged with CONNECT clients and with upstream HTTP, SOCKS4/4a and
 * SOCKS5 proxies, without doing any I/O itself. Each parser takes the bytes gathered so far and
 * answers either with a result or with a "need more" value, so the caller reads again and calls
 * the same function on the longer buffer. For SOCKS5 the calls follow the protocol order:
 * greeting, method reply, optional RFC 1929 auth request and reply, then the connect request and
 * reply. find_head_end and first_line are shared by the client-side CONNECT parsing and the
 * upstream HTTP reply parsing.
 */
#include "proxy_server/wire.hpp"

#include "common/base64.hpp"
#include "common/utf8.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace vespra::proxy_server::wire {
namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

/// First line of `text` (up to "\n", a "\r" before it removed), and whether
/// a line end was seen.
std::string_view first_line(std::string_view text, bool* complete = nullptr) {
    // With no "\n" the whole text counts as the line and `complete` is set to false.
    auto nl = text.find('\n');
    if (complete) *complete = nl != std::string_view::npos;
    auto line = nl == std::string_view::npos ? text : text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

std::string bad_gateway_reply(std::string_view body) {
    // Content-Length counts bytes of `body`, so a multi-byte UTF-8 body still gets the right
    // length.
    return fmt::format("HTTP/1.1 502 Bad Gateway\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
}

bool is_visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        // The cast to unsigned char is needed: bytes from 0x80 up are negative as plain char and
        // would fail the range test.
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u <= 0x7E);
    });
}

bool is_field_value_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        // Unlike is_visible_ascii, bytes 0x80..0xFF pass here; only 0x00..0x1F other than tab, and
        // 0x7F, are refused.
        return u == '\t' || (u >= 0x20 && u != 0x7F);
    });
}

bool is_listener_address(boost::asio::ip::address address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    if (!address.is_v4()) return false;
    const auto v4 = address.to_v4().to_uint();
    return v4 == 0x7F000001u || v4 == 0;
}

std::optional<boost::asio::ip::address> parse_ip_literal(std::string_view host) {
    // The length check bounds the copy below; the copy gives inet_pton the NUL-terminated text it
    // needs. Brackets and zones make inet_pton fail, so "[::1]" yields nothing.
    if (host.empty() || host.size() > 64) return std::nullopt;
    std::string text(host);
    boost::asio::ip::address_v4::bytes_type v4;
    if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return boost::asio::ip::address_v4(v4);
    boost::asio::ip::address_v6::bytes_type v6;
    if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return boost::asio::ip::address_v6(v6);
    return std::nullopt;
}

std::optional<std::size_t> find_head_end(std::string_view buffer) {
    std::size_t from = 0;
    for (;;) {
        auto nl = buffer.find('\n', from);
        if (nl == std::string_view::npos) return std::nullopt;
        // A blank line is a "\n" directly followed by "\n" or by "\r\n". Example: for "A\r\n\r\n"
        // the first "\n" is at 2, bytes 3 and 4 are "\r\n", so 5 is returned, the offset just past
        // the head.
        if (nl + 1 < buffer.size() && buffer[nl + 1] == '\n') return nl + 2;
        if (nl + 2 < buffer.size() && buffer[nl + 1] == '\r' && buffer[nl + 2] == '\n') return nl + 3;
        from = nl + 1;
    }
}

TunnelTarget split_target(std::string_view target) {
    TunnelTarget out;
    out.port = DEFAULT_TUNNEL_PORT;
    auto read_port = [&](std::string_view text) {
        // A port text that text::parse_u16 does not accept leaves the port at 443 and port_written
        // false.
        if (auto p = text::parse_u16(text)) {
            out.port = *p;
            out.port_written = true;
        }
    };
    if (!target.empty() && target.front() == '[') {
        auto close = target.find(']');
        if (close != std::string_view::npos) {
            // Example: "[::1]:8443" gives host "::1" and port 8443; "[::1]" gives host "::1" and
            // port 443. Text after "]" that does not start with ':' is ignored.
            out.host = std::string(target.substr(1, close - 1));
            auto rest = target.substr(close + 1);
            if (!rest.empty() && rest.front() == ':') read_port(rest.substr(1));
            return out;
        }
    }
    // Without a leading bracket the split is at the first colon: "example.com:8080" gives host
    // "example.com" and port 8080.
    auto colon = target.find(':');
    if (colon == std::string_view::npos) {
        out.host = std::string(target);
    } else {
        out.host = std::string(target.substr(0, colon));
        read_port(target.substr(colon + 1));
    }
    return out;
}

ConnectHead parse_connect_head(std::string_view head) {
    if (head.empty()) return ConnectHeadError::empty;
    // The head goes through utf8::lossy first, so the words are taken from that converted text.
    auto text = utf8::lossy(head);
    auto line = first_line(text);
    std::string_view words[2];
    std::size_t count = 0, i = 0;
    // Only the first two whitespace-separated words are taken; the HTTP version and anything after
    // it are not checked.
    while (i < line.size() && count < 2) {
        while (i < line.size() && is_ascii_space(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_ascii_space(line[i])) ++i;
        if (i > start) words[count++] = line.substr(start, i - start);
    }
    // The method is matched case-sensitively here, while looks_like_connect upper-cases before
    // comparing.
    if (count < 2 || words[0] != "CONNECT") return ConnectHeadError::invalid;
    return split_target(words[1]);
}

bool looks_like_connect(std::string_view first_bytes) {
    static constexpr std::string_view METHOD = "CONNECT";
    // Fewer than seven bytes always gives false, so the caller must have gathered at least seven
    // bytes to get a positive answer.
    if (first_bytes.size() < METHOD.size()) return false;
    for (std::size_t i = 0; i < METHOD.size(); ++i)
        if (upper(first_bytes[i]) != METHOD[i]) return false;
    return true;
}

std::string http_connect_request(std::string_view host, std::uint16_t port, std::string_view username,
                                 std::string_view password) {
    std::string out = fmt::format("CONNECT {}:{} HTTP/1.1\r\nHost: {}:{}\r\n", host, port, host, port);
    // An empty password with a user name still sends "user:" in the Basic credentials; without a
    // user name no Proxy-Authorization line is sent at all.
    if (!username.empty()) {
        std::string credentials(username);
        credentials += ':';
        credentials += password;
        out += fmt::format("Proxy-Authorization: Basic {}\r\n", base64::encode(credentials));
    }
    out += "\r\n";
    return out;
}

UpstreamReplyParse parse_upstream_connect_reply(std::string_view bytes, bool closed) {
    static constexpr std::string_view OK11 = "HTTP/1.1 200", OK10 = "HTTP/1.0 200";
    auto accepted = [&] {
        // Only the first 12 bytes are compared, so "HTTP/1.1 200 OK" and "HTTP/1.1 2000" both
        // count as accepted.
        return bytes.size() >= 12 && (bytes.substr(0, 12) == OK11 || bytes.substr(0, 12) == OK10);
    };
    auto status = [&] { return utf8::lossy(first_line(bytes)); };
    auto end = find_head_end(bytes);
    // With a complete head the reply is judged as is, and head_length marks where tunnel payload
    // begins.
    if (end) return UpstreamReply{accepted(), status(), *end};
    // A head cut off by close or by the 64 KiB bound is returned with cut_short set and never
    // accepted.
    if (closed || bytes.size() >= MAX_UPSTREAM_REPLY_HEAD) return UpstreamReply{false, status(), bytes.size(), true};
    // A refusal is final as soon as its status line is complete.
    bool line_complete = false;
    first_line(bytes, &line_complete);
    // Example: "HTTP/1.1 407 Proxy Authentication Required\r\n" without the blank line yet is
    // already a final refusal; a complete status line shorter than 12 bytes still waits for more.
    if (line_complete && bytes.size() >= 12 && !accepted()) return UpstreamReply{false, status(), bytes.size()};
    return UpstreamReplyNeedMore{};
}

std::array<std::uint8_t, 9> socks4_connect_request(std::array<std::uint8_t, 4> ipv4, std::uint16_t port) {
    return {0x04, 0x01, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xFF),
            ipv4[0], ipv4[1], ipv4[2], ipv4[3], 0x00};
}

std::string socks4a_connect_request(std::string_view host, std::uint16_t port) {
    std::string out = {0x04, 0x01, static_cast<char>(port >> 8), static_cast<char>(port & 0xFF), 0, 0, 0, 1, 0};
    out.append(host);
    out.push_back('\0');
    return out;
}

std::variant<NeedMore, Socks4Reply> parse_socks4_reply(std::string_view bytes) {
    // Only the reply byte at index 1 decides the outcome; the version byte and bound address are
    // not checked.
    if (bytes.size() < SOCKS4_REPLY_SIZE) return NeedMore{SOCKS4_REPLY_SIZE};
    return static_cast<std::uint8_t>(bytes[1]) == SOCKS4_GRANTED ? Socks4Reply::granted : Socks4Reply::refused;
}

std::string socks5_greeting(bool offer_password) {
    if (offer_password) return std::string("\x05\x02\x00\x02", 4);
    return std::string("\x05\x01\x00", 3);
}

std::string socks5_message(const Socks5Failure& failure) {
    // Errors other than reply_failure have fixed texts; reply_failure falls through to the text
    // for its REP code, e.g. code 9 gives "unknown SOCKS5 reply code 9".
    switch (failure.error) {
        case Socks5Error::bad_version: return "invalid SOCKS5 response version";
        case Socks5Error::no_acceptable_method: return "no acceptable SOCKS5 authentication method";
        case Socks5Error::auth_rejected: return "SOCKS5 authentication rejected";
        case Socks5Error::field_too_long: return "SOCKS5 field longer than 255 bytes";
        case Socks5Error::bad_address_type: return "invalid SOCKS5 address type";
        case Socks5Error::reply_failure: break;
    }
    switch (failure.code) {
        case 1: return "general SOCKS server failure";
        case 2: return "connection not allowed by ruleset";
        case 3: return "network unreachable";
        case 4: return "host unreachable";
        case 5: return "connection refused";
        case 6: return "TTL expired";
        case 7: return "command not supported";
        case 8: return "address type not supported";
        default: return fmt::format("unknown SOCKS5 reply code {}", failure.code);
    }
}

std::variant<NeedMore, std::uint8_t, Socks5Failure> parse_socks5_method(std::string_view bytes, bool offered_password) {
    if (bytes.size() < 2) return NeedMore{2};
    if (bytes[0] != 0x05) return Socks5Failure{Socks5Error::bad_version};
    auto method = static_cast<std::uint8_t>(bytes[1]);
    // Method 02 is accepted only when the greeting offered it; FF or any other choice is a
    // failure.
    if (method == 0x00 || (method == 0x02 && offered_password)) return method;
    return Socks5Failure{Socks5Error::no_acceptable_method};
}

std::variant<std::string, Socks5Failure> socks5_auth_request(std::string_view username, std::string_view password) {
    // Each length travels in a single byte, hence the 255 limit on both fields.
    if (username.size() > 255 || password.size() > 255) return Socks5Failure{Socks5Error::field_too_long};
    std::string out;
    out.push_back(0x01);
    out.push_back(static_cast<char>(username.size()));
    out.append(username);
    out.push_back(static_cast<char>(password.size()));
    out.append(password);
    return out;
}

std::variant<NeedMore, bool, Socks5Failure> parse_socks5_auth_reply(std::string_view bytes) {
    if (bytes.size() < 2) return NeedMore{2};
    if (bytes[0] != 0x01) return Socks5Failure{Socks5Error::bad_version};
    if (bytes[1] != 0x00) return Socks5Failure{Socks5Error::auth_rejected};
    return true;
}

std::variant<std::string, Socks5Failure> socks5_connect_request(std::string_view host, std::uint16_t port) {
    std::string out("\x05\x01\x00", 3);
    // IP literals are sent as address type 04 (16 bytes) or 01 (4 bytes); any other host as type
    // 03 with a one-byte length.
    if (auto ip = parse_ip_literal(host)) {
        if (ip->is_v6()) {
            auto bytes = ip->to_v6().to_bytes();
            out.push_back(0x04);
            out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        } else {
            auto bytes = ip->to_v4().to_bytes();
            out.push_back(0x01);
            out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
    } else {
        if (host.size() > 255) return Socks5Failure{Socks5Error::field_too_long};
        out.push_back(0x03);
        out.push_back(static_cast<char>(host.size()));
        out.append(host);
    }
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port & 0xFF));
    return out;
}

std::variant<NeedMore, std::size_t, Socks5Failure> parse_socks5_connect_reply(std::string_view bytes) {
    if (bytes.size() < 2) return NeedMore{4};
    if (bytes[0] != 0x05) return Socks5Failure{Socks5Error::bad_version};
    // The REP code is judged from the first two bytes, so a refusal is reported before the rest of
    // the reply arrives.
    if (bytes[1] != 0x00) return Socks5Failure{Socks5Error::reply_failure, static_cast<std::uint8_t>(bytes[1])};
    if (bytes.size() < 4) return NeedMore{4};
    std::size_t total = 0;
    switch (static_cast<std::uint8_t>(bytes[3])) {
        // The total length depends on the address type: 10 bytes for IPv4, 22 for IPv6, and 4 + 1
        // + n + 2 for a domain of n bytes, e.g. 18 for an 11-byte name.
        case 0x01: total = 4 + 4 + 2; break;
        case 0x04: total = 4 + 16 + 2; break;
        case 0x03:
            if (bytes.size() < 5) return NeedMore{5};
            total = 4 + 1 + static_cast<std::uint8_t>(bytes[4]) + 2;
            break;
        default: return Socks5Failure{Socks5Error::bad_address_type};
    }
    // The returned length lets the caller treat every byte after it as destination data.
    if (bytes.size() < total) return NeedMore{total};
    return total;
}

}  // namespace vespra::proxy_server::wire

/*
 * Reads absolute proxy URLs into scheme, user name, password, host and port after the WHATWG URL
 * Standard, and supplies the helpers around them: percent encoding and decoding, building a proxy
 * URL from parts, recognising DIRECT, and telling whether a URL names this machine's listening
 * port. parse_upstream_url strips control bytes, reads the scheme, splits the authority at the
 * last "@" and the first unbracketed ":", then gives the host to parse_host. parse_host routes
 * bracketed text to IPv6 canonicalisation, hosts of non-special schemes to opaque escaping, and
 * domains to lower-casing, with IPv4 number parsing when the last label is numeric. Failures come
 * back as a Result carrying one of the fixed messages.
 */
#include "proxy_server/upstream/upstream_url.hpp"

#include <arpa/inet.h>
#include <array>
#include <algorithm>
#include <charconv>
#include <vector>

#include "common/text.hpp"
#include "proxy_server/wire.hpp"

namespace vespra::proxy_server {

namespace {

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Callers check is_hex or is_digit first; any other byte falls through to the upper-case formula
// and gives a meaningless value.
int hex_value(unsigned char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
// ASCII only and independent of the locale, so hosts and schemes fold the same way everywhere.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Only unreserved bytes stay literal; every other byte becomes "%" and two upper-case hex digits.
// Example: "p@ss word" becomes "p%40ss%20word".
std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// A "%" not followed by two hex digits is copied as it is, so "100%" and "%zz" survive unchanged;
// "a%2Fb" becomes "a/b". Decoded bytes may be controls or "%" again, and nothing here rejects
// them.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '%' && i + 2 < text.size() && is_hex(static_cast<unsigned char>(text[i + 1])) &&
            is_hex(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                            hex_value(static_cast<unsigned char>(text[i + 2]))));
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string build_proxy_url(std::string_view type, std::string_view host, std::uint16_t port,
                            const std::optional<std::string>& username, const std::optional<std::string>& password) {
    std::string url;
    for (char c : type) url.push_back(lower(c));
    url += "://";
    if (username) {
        url += percent_encode(*username);
        if (password) {
            url.push_back(':');
            url += percent_encode(*password);
        }
        url.push_back('@');
    }
    url.append(host);
    url.push_back(':');
    url += std::to_string(port);
    return url;
}

// Case-sensitive: "direct" is not the direct route and goes on to URL parsing.
bool is_direct(const std::optional<std::string>& upstream) { return !upstream || *upstream == "DIRECT"; }

// Brackets and one trailing dot are removed first, so "[::1]" and "localhost." are recognised;
// "localhost" matches in any case.
bool names_own_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (text::iequals_ascii(host, "localhost")) return true;
    auto ip = wire::parse_ip_literal(host);
    return ip && wire::is_listener_address(*ip);
}

bool upstream_points_at(std::string_view text, std::uint16_t port) {
    auto url = parse_upstream_url(text);
    if (!url || !names_own_host(url->connect_host())) return false;
    // Without a written port, tunnels and plain requests dial different ones.
    if (url->port) return *url->port == port;
    const auto& s = url->scheme;
    if (s == "http") return port == 8080 || port == 80;
    if (s == "https") return port == 8080 || port == 443;
    if (s == "socks4" || s == "socks5") return port == 1080;
    if (s == "ss" || s == "shadowsocks") return port == 8388;
    return false;
}

std::string UpstreamUrl::connect_host() const {
    // A URL without a host, such as "socks5:x", is dialled on the loopback address.
    if (host.empty()) return "127.0.0.1";
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// ---------------------------------------------------------------------------
// URL reading after the WHATWG URL Standard, for absolute URLs without a
// base: scheme, authority (user information, host, port). Paths, queries
// and fragments are read past but not kept.

namespace {

constexpr const char* ERR_RELATIVE = "relative URL without a base";
constexpr const char* ERR_EMPTY_HOST = "empty host";
constexpr const char* ERR_PORT = "invalid port number";
constexpr const char* ERR_IPV4 = "invalid IPv4 address";
constexpr const char* ERR_IPV6 = "invalid IPv6 address";
constexpr const char* ERR_DOMAIN_CHAR = "invalid domain character";
constexpr const char* ERR_IDNA = "invalid international domain name";

// Special schemes take backslashes as slashes, any number of slashes after the colon, and domain
// hosts that are decoded, lower-cased and checked.
bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// Code points no host may hold.
bool forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default: return false;
    }
}
// Domains also refuse C0 controls, "%" and DEL.
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F; }

// One IPv4 part with its radix prefix; nothing on failure.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    // The prefix picks the radix: "0x7f" is 127, "010" is 8, and a bare "0x" is 0 because nothing
    // is left after the prefix.
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    if (part.empty()) return 0;
    std::uint64_t v = 0;
    for (char ch : part) {
        auto c = static_cast<unsigned char>(ch);
        int d;
        if (radix == 16 && is_hex(c)) d = hex_value(c);
        else if (radix == 10 && is_digit(c)) d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
        else return std::nullopt;
        v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        // Saturating keeps the 64-bit value from overflowing on long inputs; the saturated value
        // is above every limit parse_ipv4 accepts, so it still fails there.
        if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // saturate: too large either way
    }
    return v;
}

// True when the last label reads as a number, which makes the host an
// IPv4 address (or an error) rather than a domain.
// The dot-separated labels of a host; one empty last label (a trailing
// dot) is dropped unless it is the only one.
std::vector<std::string_view> split_labels(std::string_view host) {
    // Example: "1.2.3.4." gives four labels, "." gives one empty label, and "" gives one empty
    // label, so back() is always valid.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    return parts;
}

// Example: "example.123" ends in a number and is handed to parse_ipv4, where it fails, instead of
// becoming a domain; a last label of "0x" also counts.
bool ends_in_number(std::string_view host) {
    std::string_view last = split_labels(host).back();
    if (last.empty()) return false;
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
        return std::all_of(last.begin() + 2, last.end(), [](char c) { return is_hex(c); });
    return false;
}

Result<std::string> parse_ipv4(std::string_view host) {
    const auto parts = split_labels(host);
    if (parts.size() > 4) return make_error(ERR_IPV4);
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return make_error(ERR_IPV4);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return make_error(ERR_IPV4);
    std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return make_error(ERR_IPV4);
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return std::to_string((ipv4 >> 24) & 255) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
           std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
}

// "[...]" → "[canonical]": lower-case hex, the longest run of two or more
// zero pieces compressed, no embedded dotted form.
Result<std::string> parse_ipv6(std::string_view inner) {
    std::string text(inner);
    std::array<unsigned char, 16> a{};
    // Zone identifiers ("%") are refused; inet_pton both validates the text and yields the sixteen
    // bytes the canonical form is printed from.
    if (text.find('%') != std::string::npos || ::inet_pton(AF_INET6, text.c_str(), a.data()) != 1)
        return make_error(ERR_IPV6);
    std::array<unsigned, 8> pieces{};
    for (int i = 0; i < 8; ++i) pieces[i] = (static_cast<unsigned>(a[2 * i]) << 8) | a[2 * i + 1];
    // best_len starting at 1 means only runs of two or more zero pieces are compressed, and the
    // strict comparison keeps the first of equal runs.
    int best_start = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && pieces[i] == 0) continue;
        ignore0 = false;
        // The piece before the run already ends in ":", so one more ":" makes "::"; a run at the
        // start needs both. Example: "2001:db8:0:0:1:0:0:1" becomes "[2001:db8::1:0:0:1]", and
        // "0:0:0:0:0:0:0:1" becomes "[::1]".
        if (i == best_start) {
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buf[8];
        auto r = std::to_chars(buf, buf + sizeof buf, pieces[i], 16);
        out.append(buf, r.ptr);
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

Result<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return make_error(ERR_IPV6);
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    // Hosts of other schemes keep their case and spelling; forbidden characters fail, and controls
    // and non-ASCII bytes become %XX.
    if (!special) {
        // Opaque host: kept as written, controls and non-ASCII bytes escaped.
        static constexpr char hex[] = "0123456789ABCDEF";
        std::string out;
        for (char ch : input) {
            auto c = static_cast<unsigned char>(ch);
            if (forbidden_host_char(c)) return make_error(ERR_DOMAIN_CHAR);
            if (c < 0x20 || c >= 0x7F) {
                out.push_back('%');
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
            } else {
                out.push_back(ch);
            }
        }
        return out;
    }
    // Decoding before checking means "%2F" is refused as "/" and "%41" becomes "a".
    std::string domain = percent_decode(input);
    for (char& ch : domain) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) return make_error(ERR_IDNA);  // international names are not supported here
        if (forbidden_domain_char(c)) return make_error(ERR_DOMAIN_CHAR);
        ch = lower(ch);
    }
    if (domain.empty()) return make_error(ERR_EMPTY_HOST);
    if (ends_in_number(domain)) return parse_ipv4(domain);
    return domain;
}

}  // namespace

Result<UpstreamUrl> parse_upstream_url(std::string_view text_in) {
    UpstreamUrl url;
    // The original text is kept as given, before any trimming.
    url.text = std::string(text_in);

    // Leading and trailing C0 controls and spaces go, and so do tabs and
    // line breaks anywhere.
    std::string_view trimmed = text_in;
    while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20) trimmed.remove_prefix(1);
    while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20) trimmed.remove_suffix(1);
    std::string input;
    input.reserve(trimmed.size());
    for (char c : trimmed)
        if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

    // Scheme.
    std::size_t i = 0;
    if (input.empty() || !is_alpha(static_cast<unsigned char>(input[0]))) return make_error(ERR_RELATIVE);
    while (i < input.size()) {
        auto c = static_cast<unsigned char>(input[i]);
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
            ++i;
            continue;
        }
        break;
    }
    if (i >= input.size() || input[i] != ':') return make_error(ERR_RELATIVE);
    for (std::size_t k = 0; k < i; ++k) url.scheme.push_back(lower(input[k]));
    ++i;
    const bool special = is_special(url.scheme);
    std::string_view rest = std::string_view(input).substr(i);

    // File URLs return with scheme only, and so with no host or port.
    if (url.scheme == "file") return url;  // no authority a proxy could use
    // Special schemes skip any run of slashes and backslashes, so "http:proxy:80" and
    // "http:\\proxy" both read a host.
    if (special) {
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
    } else {
        // Example: "socks5:h:1080" has no "//", so it has no host and connect_host later gives
        // 127.0.0.1.
        return url;  // opaque path: no host
    }

    // Authority.
    std::size_t end = 0;
    while (end < rest.size()) {
        char c = rest[end];
        if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) break;
        ++end;
    }
    std::string_view authority = rest.substr(0, end);
    std::string_view hostport = authority;
    // The last "@" splits off user information, and its first ":" splits user from password.
    // Example: "u:p:q@h" gives user "u" and password "p:q". An "@" always sets a user name,
    // possibly empty, and an empty password stays absent.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        hostport = authority.substr(at + 1);
        if (hostport.empty()) return make_error(ERR_EMPTY_HOST);
        auto colon = userinfo.find(':');
        url.username = percent_decode(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) {
            std::string pw = percent_decode(userinfo.substr(colon + 1));
            if (!pw.empty()) url.password = std::move(pw);
        }
    }

    // Host ends at the first ":" outside brackets.
    std::size_t host_end = 0;
    bool in_brackets = false;
    while (host_end < hostport.size()) {
        char c = hostport[host_end];
        if (c == '[') in_brackets = true;
        else if (c == ']') in_brackets = false;
        else if (c == ':' && !in_brackets) break;
        ++host_end;
    }
    std::string_view host_text = hostport.substr(0, host_end);
    const bool has_port_separator = host_end < hostport.size();
    if (host_text.empty()) {
        if (special || has_port_separator) return make_error(ERR_EMPTY_HOST);
        return url;
    }
    auto host = parse_host(host_text, special);
    if (!host) return std::move(host).error();
    url.host = std::move(host).value();

    if (has_port_separator) {
        std::string_view port_text = hostport.substr(host_end + 1);
        // Digits only, checked against 65535 after each digit so the sum cannot overflow; "00080"
        // is 80, and an empty port after ":" leaves the port absent so the defaults apply.
        if (!port_text.empty()) {
            std::uint64_t port = 0;
            for (char c : port_text) {
                if (!is_digit(static_cast<unsigned char>(c))) return make_error(ERR_PORT);
                port = port * 10 + static_cast<std::uint64_t>(c - '0');
                if (port > 65535) return make_error(ERR_PORT);
            }
            url.port = static_cast<std::uint16_t>(port);
        }
    }
    return url;
}

}  // namespace vespra::proxy_server

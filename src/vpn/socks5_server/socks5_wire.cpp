/*
 * Decides SOCKS5 greetings and CONNECT requests from whatever bytes have arrived so far, returning
 * NeedMore until the message is complete, Reject on a wrong version, command or address type, and
 * otherwise the parsed message with its byte length so the caller can drop exactly that much. It
 * also builds the fixed success reply and reads the WireGuard configuration's Address and DNS
 * values. No function keeps state between calls.
 */
#include "vpn/socks5_server/socks5_wire.hpp"

#include <optional>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "vpn/config/wireguard_config.hpp"

namespace vespra::vpn::socks5 {
namespace {

// Reads a big-endian port from b[i] and b[i + 1]; callers have already checked that both bytes are
// present.
std::uint16_t port_at(std::span<const std::uint8_t> b, std::size_t i) {
    return static_cast<std::uint16_t>((b[i] << 8) | b[i + 1]);
}

// A decimal unsigned 8-bit number, optional leading '+'.
std::optional<std::uint8_t> parse_u8(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // The check after each digit keeps the value within a byte, so "256" fails while "0255"
        // gives 255.
        if (value > 0xFF) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

// IPv4 is tried first, so a dotted quad never reaches the IPv6 parser.
std::optional<boost::asio::ip::address> parse_ip(std::string_view text) {
    // Interface addresses carry no zone.
    if (text.find('%') != std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    const std::string s(text);
    auto v4 = boost::asio::ip::make_address_v4(s, ec);
    if (!ec) return boost::asio::ip::address(v4);
    auto v6 = boost::asio::ip::make_address_v6(s, ec);
    if (!ec) return boost::asio::ip::address(v6);
    return std::nullopt;
}

bool usable_as_interface_address(const boost::asio::ip::address& a) {
    if (a.is_unspecified() || a.is_multicast()) return false;
    if (a.is_v4() && a.to_v4() == boost::asio::ip::address_v4::broadcast()) return false;
    return true;
}

}  // namespace

// The port is written high byte first: listener port 1080 gives the last two bytes 0x04, 0x38.
std::array<std::uint8_t, 10> success_reply(std::uint16_t listener_port) {
    return {0x05, 0x00, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01, static_cast<std::uint8_t>(listener_port >> 8),
            static_cast<std::uint8_t>(listener_port & 0xFF)};
}

std::variant<NeedMore, Reject, Greeting> parse_greeting(std::span<const std::uint8_t> b) {
    if (b.size() < 3) return NeedMore{};
    if (b[0] != VERSION) return Reject{};
    // Version byte, method count, then that many method bytes: 05 02 00 01 has length 4.
    const std::size_t length = 2 + std::size_t{b[1]};
    if (b.size() < length) return NeedMore{};
    return Greeting{length};
}

std::variant<NeedMore, Reject, Request> parse_request(std::span<const std::uint8_t> b) {
    // Each check waits only for the bytes it reads: a request is complete
    // at its own length (a one-byte name makes an 8-byte request).
    if (b.size() < 2) return NeedMore{};
    // Byte 2, the reserved byte, is not examined.
    if (b[0] != VERSION || b[1] != CMD_CONNECT) return Reject{};
    if (b.size() < 4) return NeedMore{};
    Request r;
    switch (b[3]) {
        case ATYP_IPV4: {
            if (b.size() < 10) return NeedMore{};
            boost::asio::ip::address_v4::bytes_type a;
            std::copy_n(b.begin() + 4, 4, a.begin());
            r.address = boost::asio::ip::address_v4(a);
            r.port = port_at(b, 8);
            r.length = 10;
            return r;
        }
        case ATYP_DOMAIN: {
            if (b.size() < 5) return NeedMore{};
            const std::size_t n = b[4];
            // Four header bytes, one length byte, n name bytes and two port bytes: a name of 11
            // bytes makes an 18-byte request with the port at offset 16.
            if (b.size() < n + 7) return NeedMore{};
            r.is_domain = true;
            r.host = utf8::lossy(std::string_view(reinterpret_cast<const char*>(b.data()) + 5, n));
            r.port = port_at(b, 5 + n);
            r.length = n + 7;
            return r;
        }
        case ATYP_IPV6: {
            if (b.size() < 22) return NeedMore{};
            boost::asio::ip::address_v6::bytes_type a;
            std::copy_n(b.begin() + 4, 16, a.begin());
            r.address = boost::asio::ip::address_v6(a);
            r.port = port_at(b, 20);
            r.length = 22;
            return r;
        }
        default:
            return Reject{};
    }
}

VpnResult<CidrAddress> parse_cidr_address(std::string_view text) {
    const std::string_view first = text::trim_white_space(text.substr(0, text.find(',')));
    const std::size_t slash = first.find('/');
    const std::string_view ip_text = first.substr(0, slash);
    CidrAddress out;
    std::optional<std::string_view> prefix_text;
    if (slash != std::string_view::npos) {
        std::string_view rest = first.substr(slash + 1);
        prefix_text = rest.substr(0, rest.find('/'));  // further pieces are ignored
        auto prefix = parse_u8(*prefix_text);
        if (!prefix) return VpnError::invalid_config("Invalid prefix length: " + std::string(*prefix_text));
        out.prefix = *prefix;
    }
    auto ip = parse_ip(ip_text);
    if (!ip) return VpnError::invalid_config("Invalid IP address: " + std::string(ip_text));
    out.address = *ip;
    // The range is checked only once the family is known; the default of 32 passes for both
    // families.
    if (out.prefix > (ip->is_v4() ? 32 : 128))
        return VpnError::invalid_config("Invalid prefix length: " + std::string(prefix_text.value_or("")));
    if (!usable_as_interface_address(*ip)) return VpnError::invalid_config("Invalid IP address: " + std::string(ip_text));
    return out;
}

std::vector<boost::asio::ip::address> parse_dns_servers(std::string_view text, std::size_t limit) {
    std::vector<boost::asio::ip::address> out;
    std::size_t start = 0;
    // Using <= lets a final empty field be visited. Empty fields between adjacent separators, as
    // in ", ", fail the entry.empty() test and are skipped.
    while (start <= text.size() && out.size() < limit) {
        std::size_t end = text.find_first_of(", \t", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string entry(text.substr(start, end - start));
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address(entry, ec);
        if (!entry.empty() && !ec && !address.is_unspecified() && !address.is_multicast()) out.push_back(address);
        // When end equals the size, start passes it and the loop stops.
        start = end + 1;
    }
    return out;
}

}  // namespace vespra::vpn::socks5

#pragma once
// The SOCKS5 server's side of RFC 1928 (CONNECT, no authentication) as
// pure functions over the bytes a client has sent so far, plus the
// interface address of the WireGuard configuration.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "vpn/config/vpn_error.hpp"

namespace vespra::vpn::socks5 {

inline constexpr std::uint8_t VERSION = 0x05;
inline constexpr std::uint8_t CMD_CONNECT = 0x01;
inline constexpr std::uint8_t ATYP_IPV4 = 0x01;
inline constexpr std::uint8_t ATYP_DOMAIN = 0x03;
inline constexpr std::uint8_t ATYP_IPV6 = 0x04;

/// Method selection: no authentication.
inline constexpr std::array<std::uint8_t, 2> METHOD_REPLY = {0x05, 0x00};
/// Reply 04: host unreachable (a name that does not resolve).
inline constexpr std::array<std::uint8_t, 10> HOST_UNREACHABLE_REPLY = {0x05, 0x04, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
/// Reply 05: connection refused.
inline constexpr std::array<std::uint8_t, 10> CONNECTION_REFUSED_REPLY = {0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0};

/// Success, naming 127.0.0.1 and the listener's own port as the bound address.
std::array<std::uint8_t, 10> success_reply(std::uint16_t listener_port);

/// Not enough bytes yet.
struct NeedMore {};
/// Not SOCKS5, or a request this server does not serve: close without a reply.
struct Reject {};

/// A complete greeting of `length` bytes (the offered methods are not examined).
struct Greeting {
    std::size_t length = 0;
};
/// Reads the method selection at the start of `buffer`. At least three
/// bytes are awaited before anything is decided.
std::variant<NeedMore, Reject, Greeting> parse_greeting(std::span<const std::uint8_t> buffer);

/// A CONNECT request of `length` bytes to an address or a name.
struct Request {
    std::size_t length = 0;
    boost::asio::ip::address address;  // for address types 1 and 4
    std::string host;                  // for address type 3 (invalid UTF-8 replaced)
    bool is_domain = false;
    std::uint16_t port = 0;
};
/// Reads a CONNECT request at the start of `buffer`; complete as soon as
/// the bytes its address type and name length call for are there.
std::variant<NeedMore, Reject, Request> parse_request(std::span<const std::uint8_t> buffer);

/// An interface address and its prefix length.
struct CidrAddress {
    boost::asio::ip::address address;
    std::uint8_t prefix = 32;
};

/// The first address of the configuration's `Address` list with its prefix
/// (32 when none is written, for IPv6 too).
VpnResult<CidrAddress> parse_cidr_address(std::string_view text);

/// The name servers of the configuration's `DNS` list: its IP addresses in
/// order, at most `limit` (other entries, search domains, are skipped).
std::vector<boost::asio::ip::address> parse_dns_servers(std::string_view text, std::size_t limit);

}  // namespace vespra::vpn::socks5

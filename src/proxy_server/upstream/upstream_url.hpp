#pragma once
// The upstream proxy URL: "protocol://[username:password@]host:port", or
// absent / exactly "DIRECT" for no upstream.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vespra::proxy_server {

/// Composes an upstream URL; user name and password are percent-encoded
/// (unreserved bytes kept, others as %XX upper case).
std::string build_proxy_url(std::string_view type, std::string_view host, std::uint16_t port,
                            const std::optional<std::string>& username, const std::optional<std::string>& password);

/// Percent-encoding of user information (A-Z a-z 0-9 - . _ ~ kept, other bytes as %XX).
std::string percent_encode(std::string_view text);
/// Each %XX becomes the byte it names; other bytes are kept.
std::string percent_decode(std::string_view text);

/// An upstream URL as the connectors read it.
struct UpstreamUrl {
    std::string scheme;    ///< lower case
    std::string host;      ///< as the URL gives it; IPv6 keeps its brackets; may be empty
    std::optional<std::uint16_t> port;  ///< the port written in the text, even the scheme's usual one
    std::string username;  ///< percent-decoded; empty when absent
    std::optional<std::string> password;  ///< percent-decoded
    std::string text;      ///< the original text

    /// Host with brackets removed ("[::1]" -> "::1"); "127.0.0.1" when empty.
    std::string connect_host() const;
    /// The written port or `fallback`.
    std::uint16_t port_or(std::uint16_t fallback) const { return port.value_or(fallback); }
};

/// True for a host written as the loopback address a worker listens on
/// (127.0.0.1, also as ::ffff:127.0.0.1), the unspecified address 0.0.0.0,
/// or "localhost": the spellings that reach a worker's own listener.
bool names_own_host(std::string_view host);

/// True when `text` is an upstream URL that parses and names a proxy at
/// 127.0.0.1:`port` under one of those spellings: a worker on `port` with
/// it would send every request back to itself.
bool upstream_points_at(std::string_view text, std::uint16_t port);

/// True for an absent upstream or exactly "DIRECT".
bool is_direct(const std::optional<std::string>& upstream);

/// Parses with WHATWG semantics for the cases this program meets; the
/// error text is the URL parser's message ("relative URL without a base").
Result<UpstreamUrl> parse_upstream_url(std::string_view text);

}  // namespace vespra::proxy_server

#pragma once
// The WireGuard configuration file ("[Interface]" and "[Peer]" in INI form)
// and its one validated record. Parsing is a pure function of the text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vpn/config/vpn_error.hpp"

namespace vespra::vpn::config {

/// One interface and one peer, key texts kept as written.
struct WireGuardConfig {
    std::string private_key;
    std::string address;
    std::string public_key;
    std::string endpoint;
    std::vector<std::string> allowed_ips;
    std::optional<std::string> dns;
    std::optional<std::string> preshared_key;
    std::optional<std::uint16_t> mtu;
    std::optional<std::uint16_t> persistent_keepalive;

    bool operator==(const WireGuardConfig&) const = default;
};

/// Parses a whole WireGuard file; the first problem found is the error.
VpnResult<WireGuardConfig> parse_wireguard_config(std::string_view text);

/// Checks that `value` is a canonical base64 text of exactly 32 bytes;
/// `key_name` is the key as written in the file, quoted by the messages.
VpnResult<void> validate_wireguard_key(std::string_view value, std::string_view key_name);

/// The first `max_chars` characters of `text` in double quotes with
/// control and invisible characters escaped.
std::string debug_quoted_prefix(std::string_view text, std::size_t max_chars);

}  // namespace vespra::vpn::config

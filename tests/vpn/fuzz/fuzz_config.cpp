// Arbitrary text into the WireGuard file parser and the base64 decoder.
// Never a crash; whatever decodes must be canonical (encoding it again
// gives back the same text); a parsed record's keys pass the key check.
#include <cstdint>
#include <string_view>
#include <variant>

#include "common/base64.hpp"
#include "vpn/config/wireguard_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = vespra::vpn::config::parse_wireguard_config(text);
    if (parsed) {
        if (!vespra::vpn::config::validate_wireguard_key(parsed->private_key, "PrivateKey")) __builtin_trap();
        if (!vespra::vpn::config::validate_wireguard_key(parsed->public_key, "PublicKey")) __builtin_trap();
    } else if (parsed.error().display().empty()) {
        __builtin_trap();
    }
    auto decoded = vespra::base64::decode_strict(text);
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&decoded)) {
        if (vespra::base64::encode(bytes->data(), bytes->size()) != text) __builtin_trap();
    }
    return 0;
}

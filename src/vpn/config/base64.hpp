#pragma once
// Strict standard base64 (RFC 4648 alphabet with '+' and '/'): padding is
// required and canonical, and the last symbol may not carry bits that the
// output does not use. Error texts are the ones the key messages quote.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vespra::vpn {

/// Decoded bytes, or the decoder's error text ("Invalid symbol 35, offset 3.",
/// "Invalid input length: 5", "Invalid last symbol 66, offset 42.", "Invalid padding").
using Base64Decoded = std::variant<std::vector<std::uint8_t>, std::string>;

/// Decodes `text` strictly; never throws.
Base64Decoded decode_base64_strict(std::string_view text);

/// Encodes bytes as canonical padded standard base64.
std::string encode_base64(const std::uint8_t* data, std::size_t size);

}  // namespace vespra::vpn

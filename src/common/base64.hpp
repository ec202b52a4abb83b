#pragma once
// Strict standard base64 (RFC 4648 alphabet with '+' and '/'): padding is
// required and canonical, and the last symbol may not carry bits that the
// output does not use. Error texts are the ones the key messages quote.
// The encoder also serves proxy credentials (Basic authentication).

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vespra::base64 {

/// Decoded bytes, or the decoder's error text ("Invalid symbol 35, offset 3.",
/// "Invalid input length: 5", "Invalid last symbol 66, offset 42.", "Invalid padding").
using Decoded = std::variant<std::vector<std::uint8_t>, std::string>;

/// Decodes `text` strictly; never throws.
Decoded decode_strict(std::string_view text);

/// Encodes bytes as canonical padded standard base64.
std::string encode(const std::uint8_t* data, std::size_t size);

/// The same for the bytes of a text.
inline std::string encode(std::string_view bytes) {
    return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace vespra::base64

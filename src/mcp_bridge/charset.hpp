#pragma once
// Content-Type parameters and decoding of answer bodies to UTF-8. Pure
// functions; iconv serves the character sets not handled here directly.

#include <optional>
#include <string>
#include <string_view>

namespace vespra::mcp_bridge {

/// The media type of a Content-Type value, lower-cased, without parameters.
std::string media_type(std::string_view content_type);

/// The "charset" parameter of a Content-Type value, unquoted.
std::optional<std::string> charset_param(std::string_view content_type);

/// Decodes a body to UTF-8: a byte order mark wins, then `charset`
/// (an unknown or absent label means UTF-8). Undecodable bytes become
/// U+FFFD; the byte order mark is dropped.
std::string decode_text(std::string_view bytes, std::optional<std::string_view> charset);

}  // namespace vespra::mcp_bridge

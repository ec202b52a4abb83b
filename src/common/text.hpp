#pragma once
// Small text helpers shared by the modules: ASCII case, trimming, Unicode
// white space over UTF-8, decimal ports.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace vespra::text {

/// `s` with ASCII upper-case letters lowered; other bytes unchanged.
inline std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

/// Equality ignoring ASCII case.
inline bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

/// `s` without the bytes of `chars` at either end (HTTP's optional white
/// space by default).
inline std::string_view trim_ascii(std::string_view s, std::string_view chars = " \t") {
    const auto start = s.find_first_not_of(chars);
    if (start == std::string_view::npos) return {};
    const auto end = s.find_last_not_of(chars);
    return s.substr(start, end - start + 1);
}

/// A decimal unsigned 16-bit number with an optional leading "+" (ports,
/// status codes, keep-alive intervals); nothing else is accepted: no "-",
/// no spaces, no empty text. Leading zeros are allowed.
inline std::optional<std::uint16_t> parse_u16(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 0xFFFF) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

/// Unicode White_Space.
inline bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

/// `s` without Unicode white space at either end; trimming stops at bytes
/// that are not well-formed UTF-8.
inline std::string_view trim_white_space(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t i = start;
        const auto cp = utf8::next(s, i);
        if (!cp || !is_white_space(*cp)) break;
        start = i;
    }
    std::size_t end = s.size();
    while (end > start) {
        std::size_t k = end - 1;  // the lead byte of the last character
        while (k > start && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        std::size_t i = k;
        const auto cp = utf8::next(s, i);
        if (!cp || i != end || !is_white_space(*cp)) break;
        end = k;
    }
    return s.substr(start, end - start);
}

/// Whether `s` is empty or holds only Unicode white space.
inline bool is_blank(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto cp = utf8::next(s, i);
        if (!cp || !is_white_space(*cp)) return false;
    }
    return true;
}

}  // namespace vespra::text

#pragma once
// UTF-8 decoding and encoding for texts read from files and peers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vespra::utf8 {

/// Decodes the scalar value starting at `i` and moves `i` past it. For an
/// ill-formed sequence: nothing, with `i` past its maximal subpart (the
/// bytes that one U+FFFD stands for).
inline std::optional<char32_t> next(std::string_view s, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(s[i++]);
    if (lead < 0x80) return lead;
    // Continuation bytes and the allowed range of the first of them.
    int more = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) more = 1;
    else if (lead == 0xE0) more = 2, low = 0xA0;
    else if (lead == 0xED) more = 2, high = 0x9F;  // no surrogates
    else if (lead >= 0xE1 && lead <= 0xEF) more = 2;
    else if (lead == 0xF0) more = 3, low = 0x90;
    else if (lead >= 0xF1 && lead <= 0xF3) more = 3;
    else if (lead == 0xF4) more = 3, high = 0x8F;  // nothing above U+10FFFF
    else return std::nullopt;
    char32_t cp = lead & (0x3F >> more);
    for (int k = 0; k < more; ++k) {
        if (i >= s.size()) return std::nullopt;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < (k == 0 ? low : 0x80) || c > (k == 0 ? high : 0xBF)) return std::nullopt;  // starts the next attempt
        cp = (cp << 6) | (c & 0x3F);
        ++i;
    }
    return cp;
}

/// Length of the well-formed sequence at `p` (1 to 4, `p` before `end`) with
/// its code point in `cp`, or 0 when the bytes there are not well-formed
/// UTF-8 (overlong forms, surrogates and values beyond U+10FFFF included).
inline std::size_t decode(const unsigned char* p, const unsigned char* end, char32_t& cp) {
    std::string_view s(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
    std::size_t i = 0;
    const auto decoded = next(s, i);
    if (!decoded) return 0;
    cp = *decoded;
    return i;
}

/// The same at offset `i` of `s`.
inline std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    auto* p = reinterpret_cast<const unsigned char*>(s.data());
    return decode(p + i, p + s.size(), cp);
}

/// True when all of `s` is well-formed UTF-8.
inline bool valid(std::string_view s) {
    char32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = decode(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

/// Appends the encoding of `cp` (a scalar value) to `out`.
inline void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

/// `s` with each maximal ill-formed subpart replaced by U+FFFD.
inline std::string lossy(std::string_view s) {
    if (valid(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        if (next(s, i)) out.append(s.substr(start, i - start));
        else out += "\xEF\xBF\xBD";
    }
    return out;
}

}  // namespace vespra::utf8

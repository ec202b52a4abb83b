/*
 * Turns a Content-Type value into its media type and charset parameter, and decodes a response
 * body to UTF-8. decode_text looks for a byte order mark first. Without one, it maps the
 * lower-cased, trimmed charset label onto a built-in decoder: lossy UTF-8, UTF-16 in either byte
 * order, or windows-1252. Any other label goes to iconv, and a label iconv refuses falls back to
 * lossy UTF-8. Each decoder puts U+FFFD where bytes cannot be converted instead of failing, so
 * decode_text returns a string for any input.
 */
#include "mcp_bridge/charset.hpp"

#include <array>
#include <cerrno>
#include <cstdint>

#include <iconv.h>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace vespra::mcp_bridge {
namespace {

using text::lower_ascii;
using text::trim_ascii;

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// windows-1252 code points for 0x80..0x9F; the rest of the range is Latin-1.
constexpr std::array<std::uint16_t, 32> WINDOWS_1252_HIGH = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Each byte becomes exactly one code point. Bytes 0x80..0x9F take their code point from the table,
// and every other byte is its own code point, so no input byte is rejected.
std::string decode_windows_1252(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        utf8::append(out, b >= 0x80 && b < 0xA0 ? WINDOWS_1252_HIGH[b - 0x80] : b);
    }
    return out;
}

// Reads 16-bit units from byte pairs in the given order. A high surrogate (0xD800..0xDBFF)
// followed by a low one (0xDC00..0xDFFF) forms one code point: D83D then DE00 gives 0x10000 +
// (0x3D << 10) + 0x200 = 0x1F600.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    const auto unit_at = [&](std::size_t i) -> std::uint32_t {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return big_endian ? (a << 8 | b) : (b << 8 | a);
    };
    std::size_t i = 0;
    // Each unit needs two bytes; a lone last byte is left for the check after the loop.
    while (i + 1 < bytes.size()) {
        const std::uint32_t unit = unit_at(i);
        i += 2;
        if (unit < 0xD800 || unit > 0xDFFF) {
            utf8::append(out, unit);
        } else if (unit <= 0xDBFF && i + 1 < bytes.size() && unit_at(i) >= 0xDC00 && unit_at(i) <= 0xDFFF) {
            utf8::append(out, 0x10000 + ((unit - 0xD800) << 10) + (unit_at(i) - 0xDC00));
            i += 2;
        } else {
            out += REPLACEMENT;  // unpaired surrogate; the next unit is decoded on its own
        }
    }
    if (i < bytes.size()) out += REPLACEMENT;  // odd trailing byte
    return out;
}

// Any other character set goes through iconv; each byte it cannot convert
// becomes one U+FFFD.
std::optional<std::string> decode_iconv(std::string_view bytes, const std::string& label) {
    // Only plain charset names reach iconv: no "//" suffixes or paths.
    for (char c : label)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':'))
            return std::nullopt;
    // iconv_open fails for names the local iconv does not know; decode_text then falls back to
    // lossy UTF-8.
    iconv_t cd = ::iconv_open("UTF-8", label.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    std::array<char, 4096> chunk;
    // iconv takes a char** for its input and advances that pointer and in_left as it consumes
    // bytes.
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* dst = chunk.data();
        std::size_t dst_left = chunk.size();
        // Converts into a fixed 4096-byte buffer. What was written is appended before the return
        // code is examined, so output produced before an error or a full buffer is kept.
        const std::size_t rc = ::iconv(cd, &in, &in_left, &dst, &dst_left);
        out.append(chunk.data(), chunk.size() - dst_left);
        if (rc != static_cast<std::size_t>(-1)) continue;
        // E2BIG only means the buffer filled up; the next pass continues the input into an emptied
        // buffer.
        if (errno == E2BIG) continue;
        // An error stops at the first byte that cannot be converted, and one U+FFFD is added. An
        // incomplete tail then ends the loop, while an illegal byte is skipped and the converter's
        // state is reset.
        out += REPLACEMENT;
        if (errno == EINVAL) break;  // incomplete sequence at the end
        ++in;                        // EILSEQ: skip one byte
        --in_left;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    {  // flush a stateful encoding's shift sequence
        // With null input, iconv writes whatever returns a stateful encoding to its initial state;
        // stateless encodings write nothing here.
        char* dst = chunk.data();
        std::size_t dst_left = chunk.size();
        ::iconv(cd, nullptr, nullptr, &dst, &dst_left);
        out.append(chunk.data(), chunk.size() - dst_left);
    }
    ::iconv_close(cd);
    return out;
}

// Labels reach these checks already lower-cased and trimmed, so plain equality is enough.
bool is_utf8_label(std::string_view l) {
    return l == "utf-8" || l == "utf8" || l == "unicode-1-1-utf-8" || l == "unicode11utf8" || l == "unicode20utf8" ||
           l == "x-unicode20utf8";
}
// Plain "utf-16" and its aliases are read as little-endian when no byte order mark says otherwise.
bool is_utf16le_label(std::string_view l) {
    return l == "utf-16le" || l == "utf-16" || l == "csunicode" || l == "iso-10646-ucs-2" || l == "ucs-2" ||
           l == "unicode" || l == "unicodefeff";
}
bool is_utf16be_label(std::string_view l) { return l == "utf-16be" || l == "unicodefffe"; }
bool is_windows_1252_label(std::string_view l) {
    static constexpr std::string_view labels[] = {
        "ansi_x3.4-1968", "ascii",           "cp1252", "cp819",    "csisolatin1", "ibm819",         "iso-8859-1",
        "iso-ir-100",     "iso8859-1",       "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
        "us-ascii",       "windows-1252",    "x-cp1252"};
    for (auto label : labels)
        if (l == label) return true;
    return false;
}

}  // namespace

// Keeps everything before the first ';' (the whole value when there is none), then trims and
// lower-cases it: " Text/Event-Stream ; charset=utf-8" gives "text/event-stream".
std::string media_type(std::string_view content_type) {
    return lower_ascii(trim_ascii(content_type.substr(0, content_type.find(';'))));
}

// Walks the parameters one ';' at a time and returns the value of the first whose name, trimmed
// and lower-cased, is charset. A quoted value loses its quotes and backslashes, so
// charset="utf\-8" gives utf-8. An unquoted value runs to the next ';' and is trimmed.
std::optional<std::string> charset_param(std::string_view content_type) {
    const std::string_view ct = content_type;
    std::size_t i = ct.find(';');
    while (i != std::string_view::npos && i < ct.size()) {
        ++i;  // past the ';'
        std::size_t eq = i;
        while (eq < ct.size() && ct[eq] != '=' && ct[eq] != ';') ++eq;
        // A parameter with neither '=' nor a later ';' ends the search, since nothing after it can
        // be parsed as a parameter.
        if (eq >= ct.size()) return std::nullopt;
        if (ct[eq] == ';') {  // a parameter without a value
            i = eq;
            continue;
        }
        const std::string name = lower_ascii(trim_ascii(ct.substr(i, eq - i)));
        std::size_t j = eq + 1;
        while (j < ct.size() && (ct[j] == ' ' || ct[j] == '\t')) ++j;
        std::string value;
        if (j < ct.size() && ct[j] == '"') {  // quoted-string with backslash escapes
            // An unterminated quote takes the rest of the text as the value; find then returns
            // npos, so this parameter is the last one looked at.
            for (++j; j < ct.size() && ct[j] != '"'; ++j) {
                if (ct[j] == '\\' && j + 1 < ct.size()) ++j;
                value += ct[j];
            }
            i = ct.find(';', j);
        } else {
            i = ct.find(';', j);
            value = std::string(trim_ascii(ct.substr(j, i == std::string_view::npos ? std::string_view::npos : i - j)));
        }
        if (name == "charset") return value;
    }
    return std::nullopt;
}


std::string decode_text(std::string_view bytes, std::optional<std::string_view> charset) {
    // The marks are checked before the label, so a UTF-16 body labelled utf-8 still decodes by its
    // mark.
    if (bytes.starts_with("\xEF\xBB\xBF")) return utf8::lossy(bytes.substr(3));
    if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
    if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
    if (!charset) return utf8::lossy(bytes);
    // Trimming covers CR, LF and form feed as well as space and tab, so "UTF-8\r" still matches
    // the UTF-8 labels.
    const std::string label = lower_ascii(trim_ascii(*charset, " \t\n\f\r"));
    if (is_utf8_label(label)) return utf8::lossy(bytes);
    if (is_utf16le_label(label)) return decode_utf16(bytes, false);
    if (is_utf16be_label(label)) return decode_utf16(bytes, true);
    if (is_windows_1252_label(label)) return decode_windows_1252(bytes);
    // Labels outside the built-in sets go to iconv; only when iconv refuses the label does the
    // body fall back to lossy UTF-8.
    if (auto text = decode_iconv(bytes, label)) return std::move(*text);
    return utf8::lossy(bytes);  // unknown label
}

}  // namespace vespra::mcp_bridge

/*
 * Parses WireGuard config text into a `WireGuardConfig` and gives `VpnError` its display text.
 * `parse_wireguard_config` strips a UTF-8 byte order mark, splits the text into lines and gathers
 * key/value pairs into one table for `[Interface]` and one for `[Peer]`. It then pulls out the
 * required and optional fields. Every key it keeps goes through `validate_wireguard_key`, which
 * decodes strictly and quotes the start of a bad value via `debug_quoted_prefix`.
 */
#include "vpn/config/wireguard_config.hpp"

#include <map>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace vespra::vpn {

std::string VpnError::display() const {
    switch (kind) {
        case Kind::UnknownFormat: return "Unknown VPN config format";
        case Kind::InvalidConfig: return "Invalid WireGuard config: " + detail;
        case Kind::StorageError: return "Storage error: " + detail;
        case Kind::ConnectionError: return "Connection error: " + detail;
        case Kind::EncryptionError: return "Encryption error: " + detail;
        case Kind::IoError: return "IO error: " + detail;
        case Kind::NotFound: return "VPN not found: " + detail;
        case Kind::TunnelError: return "Tunnel error: " + detail;
    }
    // Reached only when `kind` holds a value outside the listed enumerators; the detail alone is
    // returned.
    return detail;
}

}  // namespace vespra::vpn

namespace vespra::vpn::config {
namespace {

// Characters shown escaped: controls and the common invisible formatting ones.
bool is_unprintable(std::uint32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xad || (c >= 0x200b && c <= 0x200f) ||
           (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) || c == 0xfeff ||
           (c >= 0xe000 && c <= 0xf8ff) || (c >= 0xfff0 && c <= 0xfffb);
}

// Lowercase hex with no leading zeros: 0 gives "0" (the do-while always emits one digit), 0x200b
// gives "200b".
std::string hex(std::uint32_t v) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[v & 15]);
        v >>= 4;
    } while (v != 0);
    return out;
}

// Overwrites decoded key bytes before they are freed.
void wipe(std::vector<std::uint8_t>& bytes) {
    // Writes go through a volatile pointer so the stores are not dropped as dead; only the
    // contents are zeroed, the size stays.
    volatile std::uint8_t* p = bytes.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

using Table = std::map<std::string, std::string, std::less<>>;

// `std::less<>` lets a string_view be looked up without building a string; the pointer is valid as
// long as the table lives.
const std::string* find(const Table& t, std::string_view key) {
    auto it = t.find(key);
    return it == t.end() ? nullptr : &it->second;
}

}  // namespace

// `max_chars` counts decoded characters or lone bad bytes, not bytes, and no marker shows
// truncation: "ab" followed by byte 0x80 gives "ab\x80" in quotes.
std::string debug_quoted_prefix(std::string_view text, std::size_t max_chars) {
    std::string out = "\"";
    std::size_t pos = 0;
    for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) {
        // A byte that starts no well-formed sequence is shown on its own.
        char32_t cp = 0;
        const std::size_t len = utf8::decode(text, pos, cp);
        // A failed decode still consumes one byte, so `pos` always advances and the loop ends.
        const std::string_view raw = text.substr(pos, len == 0 ? 1 : len);
        pos += raw.size();
        if (len == 0) {
            out += "\\x" + hex(static_cast<unsigned char>(raw[0]));
            continue;
        }
        switch (cp) {
            case '\0': out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                // Anything else is copied as its original bytes.
                if (is_unprintable(cp)) out += "\\u{" + hex(cp) + "}";
                else out += raw;
        }
    }
    out += '"';
    return out;
}

// On success returns an empty result; the error text quotes the first 8 characters of the value
// and the decoder's own message.
VpnResult<void> validate_wireguard_key(std::string_view value, std::string_view key_name) {
    auto decoded = base64::decode_strict(value);
    if (auto* err = std::get_if<std::string>(&decoded)) {
        return VpnError::invalid_config(std::string(key_name) + " is not valid base64 (starts with " +
                                        debug_quoted_prefix(value, 8) + "): " + *err +
                                        ". Expected a 32-byte base64-encoded key (44 chars ending with '=').");
    }
    auto& bytes = std::get<std::vector<std::uint8_t>>(decoded);
    const std::size_t size = bytes.size();
    // Decoded bytes are zeroed as soon as their count is taken, on both the success path and the
    // wrong-size path; only the count is reported.
    wipe(bytes);
    if (size != 32) {
        return VpnError::invalid_config(std::string(key_name) + " decoded to " + std::to_string(size) +
                                        " bytes (expected 32). The config may be truncated or malformed.");
    }
    return {};
}

VpnResult<WireGuardConfig> parse_wireguard_config(std::string_view text) {
    // The size check keeps the three-byte comparison within the text.
    if (text.size() > 2 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

    enum class Section { none, interface, peer } current = Section::none;
    Table interface;
    Table peer;
    std::size_t pos = 0;
    std::size_t line_number = 0;
    bool peer_seen = false;
    // `<=` lets a last line without a newline, or empty text, still be processed; setting `pos`
    // past the end stops the loop.
    while (pos <= text.size()) {
        ++line_number;
        const std::size_t nl = text.find('\n', pos);
        const std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;

        const std::string_view line = text::trim_white_space(raw);
        // Comments are recognised only at the start of a trimmed line; a '#' after a value stays
        // part of it.
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line == "[Interface]") { current = Section::interface; continue; }
        if (line == "[Peer]") {
            // One tunnel has one peer: merging the keys of two sections
            // would pair one peer's key with another's endpoint.
            if (peer_seen)
                return VpnError::invalid_config("Only one [Peer] section is supported; a second one starts at line " +
                                                std::to_string(line_number));
            peer_seen = true;
            current = Section::peer;
            continue;
        }
        const std::size_t eq = line.find('=');
        // An unknown header has no '=', so it is skipped without changing `current`, and its keys
        // land in the previous section.
        if (eq == std::string_view::npos) continue;  // includes other [headers]
        Table* table = current == Section::interface ? &interface : current == Section::peer ? &peer : nullptr;
        // Keys before any section header are dropped; a repeated key keeps its last value.
        if (table == nullptr) continue;
        (*table)[std::string(text::trim_white_space(line.substr(0, eq)))] = std::string(text::trim_white_space(line.substr(eq + 1)));
    }

    WireGuardConfig config;
    // Required fields are checked in order PrivateKey, Address, PublicKey, Endpoint, and the first
    // missing one is reported; key names match case-sensitively.
    const std::string* v = find(interface, "PrivateKey");
    if (!v) return VpnError::invalid_config("Missing PrivateKey in [Interface]");
    if (auto r = validate_wireguard_key(*v, "PrivateKey"); !r) return r.error();
    config.private_key = *v;

    v = find(interface, "Address");
    if (!v) return VpnError::invalid_config("Missing Address in [Interface]");
    config.address = *v;

    v = find(peer, "PublicKey");
    if (!v) return VpnError::invalid_config("Missing PublicKey in [Peer]");
    if (auto r = validate_wireguard_key(*v, "PublicKey"); !r) return r.error();
    config.public_key = *v;

    v = find(peer, "Endpoint");
    if (!v) return VpnError::invalid_config("Missing Endpoint in [Peer]");
    config.endpoint = *v;

    // Split on commas with each entry trimmed; empty entries are kept, so "a,,b" yields three
    // items with an empty middle one.
    if ((v = find(peer, "AllowedIPs"))) {
        std::string_view rest = *v;
        while (true) {
            const std::size_t comma = rest.find(',');
            config.allowed_ips.emplace_back(text::trim_white_space(rest.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    } else {
        config.allowed_ips = {"0.0.0.0/0"};
    }

    if ((v = find(peer, "PersistentKeepalive"))) config.persistent_keepalive = text::parse_u16(*v);
    if ((v = find(interface, "DNS"))) config.dns = *v;
    if ((v = find(interface, "MTU"))) config.mtu = text::parse_u16(*v);

    // Optional, but validated when present; it is checked last, so missing required fields are
    // reported first.
    if ((v = find(peer, "PresharedKey"))) {
        if (auto r = validate_wireguard_key(*v, "PresharedKey"); !r) return r.error();
        config.preshared_key = *v;
    }
    return config;
}

}  // namespace vespra::vpn::config

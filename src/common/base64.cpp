/*
 * Decodes and encodes standard base64 through one 256-entry table built at compile time, in which
 * 0xff marks bytes that are not symbols. decode_strict works in three stages: a stray final byte
 * when the length leaves one over, then every full quad before the last, then the last one to four
 * bytes with their padding, length and unused bits. The first failure returns its error text in
 * place of bytes. encode maps each three bytes to four symbols and pads any remainder.
 */
#include "common/base64.hpp"

#include <array>

namespace vespra::base64 {
namespace {

constexpr std::uint8_t INVALID = 0xff;
constexpr char PAD = '=';
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = INVALID;
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(ALPHABET[i])] = i;
    return t;
}
constexpr auto TABLE = make_table();

std::string invalid_symbol(std::size_t offset, unsigned char byte) {
    return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

Decoded decode_strict(std::string_view text) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t len = text.size();
    const std::size_t rem = len % 4;

    // A lone trailing byte that is not a symbol (a newline, say) is named
    // before anything else, since it is the likeliest mistake.
    if (rem == 1) {
        const unsigned char last = in[len - 1];
        // A trailing '=' passes here and is judged later along with the padding.
        if (last != PAD && TABLE[last] == INVALID) return invalid_symbol(len - 1, last);
    }

    // Every quad but the last one (which may hold padding) must be all symbols.
    const std::size_t body = rem == 0 ? (len >= 4 ? len - 4 : 0) : len - rem;
    std::vector<std::uint8_t> out;
    out.reserve(len / 4 * 3 + 3);
    for (std::size_t i = 0; i < body; i += 4) {
        std::uint32_t acc = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const std::uint8_t v = TABLE[in[i + j]];
            if (v == INVALID) return invalid_symbol(i + j, in[i + j]);
            // Each symbol adds 6 bits, so four symbols fill 24 bits, which are emitted high byte
            // first.
            acc = (acc << 6) | v;
        }
        out.push_back(static_cast<std::uint8_t>(acc >> 16));
        out.push_back(static_cast<std::uint8_t>(acc >> 8));
        out.push_back(static_cast<std::uint8_t>(acc));
    }

    // The final one to four bytes.
    std::array<std::uint8_t, 4> morsels{};
    std::size_t count = 0;
    std::size_t pads = 0;
    std::size_t first_pad = 0;
    unsigned char last_symbol = 0;
    for (std::size_t k = 0; body + k < len; ++k) {
        const unsigned char b = in[body + k];
        if (b == PAD) {
            // Padding may only follow two or three symbols of the quad.
            if (k < 2) return invalid_symbol(body + k, b);
            if (pads == 0) first_pad = k;
            ++pads;
            continue;
        }
        // A symbol after padding: report the first padding byte.
        if (pads > 0) return invalid_symbol(body + first_pad, PAD);
        const std::uint8_t v = TABLE[b];
        if (v == INVALID) return invalid_symbol(body + k, b);
        last_symbol = b;
        morsels[count++] = v;
    }
    // For len 5 the body is 4 and one symbol is left, so count is 1 and the text reads "Invalid
    // input length: 5". Empty input skips this check and decodes to no bytes.
    if (len != 0 && count < 2) return "Invalid input length: " + std::to_string(body + count);
    // Padding is required to complete the quad: "QQ" gives 2 and "QQ=" gives 3, and both fail.
    if ((pads + count) % 4 != 0) return std::string("Invalid padding");

    // Two symbols carry 12 bits, which is one whole byte; three symbols give two bytes; four give
    // three.
    const std::size_t tail_bytes = count * 6 / 8;
    // The symbols are packed from bit 31 downward, so the output bytes sit in the top 24 bits.
    const std::uint32_t acc = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                              (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
    // For "QR==" tail_bytes is 1 and the mask is 0x00ffffff. The low four bits of R fall under it
    // and are nonzero, so the input is rejected, while "QQ==" passes.
    const std::uint32_t unused = tail_bytes >= 4 ? 0 : (~std::uint32_t{0} >> (tail_bytes * 8));
    if ((acc & unused) != 0) {
        return "Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
               std::to_string(body + count - 1) + ".";
    }
    for (std::size_t i = 0; i < tail_bytes; ++i) out.push_back(static_cast<std::uint8_t>(acc >> (24 - 8 * i)));
    return out;
}

std::string encode(const std::uint8_t* data, std::size_t size) {
    std::string out;
    // The output is always ceil(size/3)*4 symbols, so 4 bytes give 8 symbols.
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    // One leftover byte gives two symbols, whose last four bits are zero, followed by "=="; two
    // leftover bytes give three symbols and one pad.
    if (size - i == 1) {
        const std::uint32_t v = std::uint32_t{data[i]} << 16;
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += "==";
    } else if (size - i == 2) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += PAD;
    }
    return out;
}

}  // namespace vespra::base64

/*
 * Tests the Shadowsocks codec: cipher-name lookup, password-to-key derivation, the address header,
 * and the Encoder and Decoder pair. The encoder is given a fixed salt, so its output starts with
 * known bytes that can be checked. The decoder is fed the sealed stream in arbitrary slices and
 * must return the plaintext exactly. It must report whether input stopped between chunks, and once
 * authentication fails it must keep returning bad_tag.
 */
#include "proxy_server/shadowsocks_codec.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

namespace ss = vespra::shadowsocks;

// Lowercase two-digit hex of each byte, high nibble first, for comparing keys with hex strings.
std::string hex(const std::vector<std::uint8_t>& v) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (auto b : v) {
        out.push_back(d[b >> 4]);
        out.push_back(d[b & 15]);
    }
    return out;
}

// lookup_cipher knows exactly four names plus the alias plain for none; related, longer or empty
// names yield no cipher.
TEST(ShadowsocksCodec, CipherTableIsExact) {
    struct Case {
        const char* name;
        std::optional<ss::Cipher> cipher;
    };
    const Case cases[] = {
        {"none", ss::Cipher::none},
        {"plain", ss::Cipher::none},
        {"aes-128-gcm", ss::Cipher::aes_128_gcm},
        {"aes-256-gcm", ss::Cipher::aes_256_gcm},
        {"chacha20-ietf-poly1305", ss::Cipher::chacha20_ietf_poly1305},
        {"aes-192-gcm", std::nullopt},
        {"rc4-md5", std::nullopt},
        {"chacha20-ietf", std::nullopt},
        {"xchacha20-ietf-poly1305", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ss::lookup_cipher(c.name), c.cipher) << c.name;
}

TEST(ShadowsocksCodec, MasterKeyMatchesBytesToKey) {
    // MD5("foobar"), then MD5(MD5("foobar") || "foobar") for the second half.
    EXPECT_EQ(hex(ss::derive_master_key("foobar", 16)), "384b0bd16b867fa3ba51696d735b80b8");
    auto k32 = ss::derive_master_key("foobar", 32);
    EXPECT_EQ(hex(k32).substr(0, 32), "384b0bd16b867fa3ba51696d735b80b8");
    // Hex characters 56 to 63 are bytes 28 to 31, the tail of the second digest round.
    EXPECT_EQ(hex(k32).substr(56), "2f60bfdf");
}

TEST(ShadowsocksCodec, AddressHeaderIsAlwaysTheNameForm) {
    auto h = ss::address_header("10.0.0.1", 443);
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, std::string("\x03\x08" "10.0.0.1\x01\xbb", 12));
    EXPECT_FALSE(ss::address_header(std::string(256, 'a'), 80));
    EXPECT_TRUE(ss::address_header(std::string(255, 'a'), 80));
}

// Our encoder feeds our decoder across every chunk boundary, fed in
// random slices including single bytes.
TEST(ShadowsocksCodec, RoundTripInRandomSlices) {
    // A fixed seed makes the plaintext and the slice sizes repeat on every run.
    std::mt19937 rng(7);
    for (auto cipher : {ss::Cipher::none, ss::Cipher::aes_128_gcm, ss::Cipher::aes_256_gcm,
                        ss::Cipher::chacha20_ietf_poly1305}) {
        auto len = ss::key_size(cipher);
        // The key size for none is zero, so the key and salt are empty and the wire checks below
        // are skipped.
        auto master = len ? ss::derive_master_key("secret", len) : std::vector<std::uint8_t>{};
        ss::Encoder enc(cipher, master, std::string(len, 's'));
        ss::Decoder dec(cipher, master);
        std::string plain;
        // The plaintext totals 1 + 16383 + 16384 + 100000 + 3 = 132771 random bytes.
        for (std::size_t n : {1u, 0x3FFFu, 0x4000u, 100000u, 3u}) {
            for (std::size_t i = 0; i < n; ++i) plain.push_back(static_cast<char>(rng()));
        }
        std::string wire;
        // A one-byte first encode keeps the salt-bearing first chunk tiny and makes the rest a
        // separate call.
        enc.encode(std::string_view(plain).substr(0, 1), wire);
        enc.encode(std::string_view(plain).substr(1), wire);
        if (len) {
            EXPECT_EQ(wire.substr(0, len), std::string(len, 's'));
            EXPECT_GT(wire.size(), plain.size() + len);
        }
        std::string got;
        std::size_t pos = 0;
        while (pos < wire.size()) {
            // About a third of the slices are single bytes and the rest are 0 to 4999 bytes, so
            // empty decode calls occur too.
            std::size_t n = std::min<std::size_t>(wire.size() - pos, rng() % 3 == 0 ? 1 : rng() % 5000);
            ASSERT_EQ(dec.decode(std::string_view(wire).substr(pos, n), got), ss::Decoder::Status::ok);
            pos += n;
        }
        EXPECT_EQ(got, plain);
        EXPECT_TRUE(dec.at_boundary());
    }
}

// at_boundary holds before any input and after a whole chunk. It is false when input stops inside
// the 16-byte salt, just past it, or one byte short of the end.
TEST(ShadowsocksCodec, KnowsWhenAStreamIsCutInsideAChunk) {
    auto master = ss::derive_master_key("secret", 16);
    ss::Encoder enc(ss::Cipher::aes_128_gcm, master, std::string(16, 'x'));
    std::string wire, got;
    enc.encode("0123456789", wire);
    ss::Decoder dec(ss::Cipher::aes_128_gcm, master);
    EXPECT_TRUE(dec.at_boundary());
    for (std::size_t cut : {std::size_t{8}, std::size_t{16 + 10}, wire.size() - 1}) {
        ss::Decoder partial(ss::Cipher::aes_128_gcm, master);
        ASSERT_EQ(partial.decode(std::string_view(wire).substr(0, cut), got), ss::Decoder::Status::ok);
        EXPECT_FALSE(partial.at_boundary()) << cut;
    }
    ASSERT_EQ(dec.decode(wire, got), ss::Decoder::Status::ok);
    EXPECT_TRUE(dec.at_boundary());
    EXPECT_EQ(got, "0123456789");
}

TEST(ShadowsocksCodec, TamperingIsRefusedAndSticks) {
    auto master = ss::derive_master_key("secret", 32);
    for (std::size_t flip : {33u, 40u, 60u, 70u}) {  // salt is 0..31; length chunk, then payload
        ss::Encoder enc(ss::Cipher::chacha20_ietf_poly1305, master, std::string(32, 'x'));
        std::string wire;
        enc.encode("hello, world, this is a payload", wire);
        wire[flip] ^= 1;
        ss::Decoder dec(ss::Cipher::chacha20_ietf_poly1305, master);
        std::string got;
        // A flipped bit anywhere after the salt fails authentication before any plaintext is
        // released, so got stays empty.
        EXPECT_EQ(dec.decode(wire, got), ss::Decoder::Status::bad_tag) << flip;
        EXPECT_TRUE(got.empty());
        // The failure sticks: later input is refused without being decoded.
        EXPECT_EQ(dec.decode("more", got), ss::Decoder::Status::bad_tag);
    }
    // A wrong password never yields plaintext.
    ss::Encoder enc(ss::Cipher::aes_128_gcm, ss::derive_master_key("a", 16), std::string(16, 'x'));
    std::string wire, got;
    enc.encode("data", wire);
    ss::Decoder dec(ss::Cipher::aes_128_gcm, ss::derive_master_key("b", 16));
    // Keys from different passwords fail the first tag check exactly as tampering does.
    EXPECT_EQ(dec.decode(wire, got), ss::Decoder::Status::bad_tag);
    EXPECT_TRUE(got.empty());
}

}  // namespace

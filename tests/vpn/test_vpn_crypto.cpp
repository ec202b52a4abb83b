/*
 * Checks the WireGuard cryptographic primitives against fixed expected outputs. It covers BLAKE2s
 * hashing and keyed MACs, HMAC and the KDF chain, X25519 key agreement, ChaCha20-Poly1305 and
 * XChaCha20-Poly1305 sealing and opening, and the constant-time compare and wipe helpers. Small
 * local helpers turn text, hex and counting patterns into byte spans and keys. Several tests first
 * match known outputs and then show that a changed input is refused.
 */
#include "vpn/wireguard/crypto.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"

#include <string>
#include <vector>

namespace {

using vpn_test::to_hex;
// Gives from_hex a shorter local name; the tests call it on hex literals to get byte buffers for
// keys, nonces and associated data.
const auto hex = vpn_test::from_hex;

using namespace vespra::vpn::wireguard;

// Views the string's characters as bytes without copying, so the span is only valid while the
// string's storage lives; callers pass literals or LADIES.
Bytes text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The callers pass 64 hex digits, which gives the 32 bytes a Key holds.
Key key_from(std::string_view h) { return Key(hex(h)); }

// Fills the key with start, start+1, …, start+31, wrapping modulo 256 through the uint8_t cast;
// counting_key(0) is 00..1f and counting_key(0x80) is 80..9f.
Key counting_key(std::uint8_t start) {
    std::vector<std::uint8_t> k(32);
    for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(start + i);
    return Key(k);
}

// Shared plaintext for the AEAD tests; its length plus TAG_LEN sizes every ciphertext buffer.
constexpr std::string_view LADIES =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";

TEST(Crypto, Blake2sHashAndMac) {
    // RFC 7693 appendix B.
    EXPECT_EQ(to_hex(blake2s({text("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
    // blake2s hashes the concatenation of its parts, so splitting "abc" into "a" and "bc" must
    // give the same digest.
    EXPECT_EQ(to_hex(blake2s({text("a"), text("bc")})), to_hex(blake2s({text("abc")})));
    // The protocol's first chaining key and hash.
    const Hash c0 = blake2s({text("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")});
    EXPECT_EQ(to_hex(c0), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
    // A Hash is passed as one of blake2s's parts next to text, so the second protocol constant
    // hashes the first chaining key followed by the identifier string.
    EXPECT_EQ(to_hex(blake2s({c0, text("WireGuard v1 zx2c4 Jason@zx2c4.com")})),
              "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
    // Keyed BLAKE2s with a 16-byte digest (key 00..1f).
    const Key k = counting_key(0);
    // An empty message still yields a full 16-byte keyed digest.
    EXPECT_EQ(to_hex(blake2s_mac(k, {})), "9536f9b267655743dee97b8a670f9f53");
    EXPECT_EQ(to_hex(blake2s_mac(k, text("abc"))), "61ba5f165c194692e09d12520cc4c74a");
}

TEST(Crypto, HmacAndKdfChain) {
    EXPECT_EQ(to_hex(hmac_blake2s(text("key"), {text("The quick brown fox jumps over the lazy dog")})),
              "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0");
    // KDF1..3 from HKDF equal the protocol's HMAC chain
    // (t0 = HMAC(C, in), t1 = HMAC(t0, 1), t2 = HMAC(t0, t1 || 2), ...).
    const Hash c0 = blake2s({text("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")});
    std::vector<std::uint8_t> in(32);
    for (int i = 0; i < 32; ++i) in[i] = static_cast<std::uint8_t>(100 + i);
    Key t1, t2, t3;
    // kdf fills one output per pointer given, in order; here three, and below two.
    kdf(c0, in, {&t1, &t2, &t3});
    EXPECT_EQ(to_hex(t1), "f15e3757a5a972e99169f02d1ed3db17a8eb9f010ebd7632751b896e1e7db3ab");
    EXPECT_EQ(to_hex(t2), "1ae3ec0ab0ca97890c5adde870adc35999264efa7e61107476a6bd84b6467df8");
    EXPECT_EQ(to_hex(t3), "17cb6701ffed501301837921470dbc441469527bc6d28801ee7bf17a0ceb9470");
    // The same chain built from HMAC calls.
    const auto tau0 = hmac_blake2s(c0, {in});
    // The counter bytes that the chain appends after the previous output, each wrapped in a
    // one-byte span over the local.
    const std::uint8_t one = 1, two = 2;
    const auto tau1 = hmac_blake2s(tau0, {Bytes(&one, 1)});
    const auto tau2 = hmac_blake2s(tau0, {tau1, Bytes(&two, 1)});
    EXPECT_EQ(to_hex(tau1), to_hex(t1));
    EXPECT_EQ(to_hex(tau2), to_hex(t2));
    // Empty input, as when the transport keys are split off.
    Key e1, e2;
    // With an empty input the chain still starts from t0 = HMAC(C, empty), so the outputs differ
    // from those above.
    kdf(c0, {}, {&e1, &e2});
    EXPECT_EQ(to_hex(e1), "bd968725a9177942a8c2e4253d1dde31cf7b19ec001b4a3a3d141cd9d998d3ba");
    EXPECT_EQ(to_hex(e2), "aab5462b323780fa615bf80ffe469510239ff361575a663968e686a7ae41d693");
}

TEST(Crypto, X25519Rfc7748) {
    const Key alice = key_from("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Key bob = key_from("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const auto alice_pub = x25519_public(alice);
    const auto bob_pub = x25519_public(bob);
    EXPECT_EQ(to_hex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(to_hex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const auto s1 = x25519(alice, bob_pub);
    const auto s2 = x25519(bob, alice_pub);
    // x25519 returns an empty result on refusal, so both must be checked before dereferencing.
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(to_hex(*s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(to_hex(*s2), to_hex(*s1));
    // Low-order points give an all-zero result, which is refused.
    PublicKey zero{};
    EXPECT_FALSE(x25519(alice, zero));
    PublicKey one{};
    one[0] = 1;
    EXPECT_FALSE(x25519(alice, one));
}

TEST(Crypto, ChaCha20Poly1305Rfc8439) {
    const Key k = counting_key(0x80);
    const auto nonce = hex("070000004041424344454647");
    const auto ad = hex("50515253c0c1c2c3c4c5c6c7");
    // seal writes the ciphertext followed by the tag, so the buffer is exactly the plaintext
    // length plus TAG_LEN.
    std::vector<std::uint8_t> ct(LADIES.size() + TAG_LEN);
    chacha20poly1305_seal(k, nonce, text(LADIES), ad, ct);
    EXPECT_EQ(to_hex(ct),
              "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
              "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
              "3ff4def08e4b7a9de576d26586cec64b6116"
              "1ae10b594f09e26a7e902ecbd0600691");
    // open writes only the plaintext and returns whether the tag matched.
    std::vector<std::uint8_t> back(LADIES.size());
    ASSERT_TRUE(chacha20poly1305_open(k, nonce, ct, ad, back));
    EXPECT_EQ(std::string(back.begin(), back.end()), LADIES);
    // Any flipped bit (text, tag or associated data) is refused.
    for (std::size_t i : {std::size_t{0}, ct.size() / 2, ct.size() - 1}) {
        // The positions tried are the first byte, the middle byte and the last byte, which lies
        // inside the tag, so both the encrypted text and the tag are covered.
        auto bad = ct;
        bad[i] ^= 0x01;
        EXPECT_FALSE(chacha20poly1305_open(k, nonce, bad, ad, back)) << i;
    }
    auto bad_ad = ad;
    // Only the associated data changes here; the ciphertext is intact, yet the tag still fails.
    bad_ad[0] ^= 0x80;
    EXPECT_FALSE(chacha20poly1305_open(k, nonce, ct, bad_ad, back));

    // The protocol's nonce form: 32 zero bits, then the counter little-endian.
    std::vector<std::uint8_t> a(LADIES.size() + TAG_LEN), b(LADIES.size() + TAG_LEN);
    // The 64-bit counter becomes four zero bytes followed by its little-endian bytes, so
    // 0x0102030405060708 turns into the 12-byte nonce spelled out on the next line.
    aead_seal(k, 0x0102030405060708ULL, text(LADIES), {}, a);
    chacha20poly1305_seal(k, hex("000000000807060504030201"), text(LADIES), {}, b);
    EXPECT_EQ(a, b);
    // The context keeps the key and uses the same counter nonce with no associated data, so its
    // output must equal aead_seal's.
    AeadContext ctx(k);
    std::vector<std::uint8_t> c(LADIES.size() + TAG_LEN);
    ctx.seal(0x0102030405060708ULL, text(LADIES), c);
    EXPECT_EQ(a, c);
    EXPECT_TRUE(ctx.open(0x0102030405060708ULL, c, back));
    // A counter one higher gives a different nonce, so the tag no longer matches.
    EXPECT_FALSE(ctx.open(0x0102030405060709ULL, c, back));
}

TEST(Crypto, XChaCha20Poly1305DraftVector) {
    // draft-irtf-cfrg-xchacha, A.3.1.
    const Key k = counting_key(0x80);
    const auto nonce = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
    const auto ad = hex("50515253c0c1c2c3c4c5c6c7");
    std::vector<std::uint8_t> ct(LADIES.size() + TAG_LEN);
    xaead_seal(k, nonce, text(LADIES), ad, ct);
    // Only the first 32 bytes of ciphertext and the final 16-byte tag are compared.
    EXPECT_EQ(to_hex(Bytes(ct).first(32)), "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb");
    EXPECT_EQ(to_hex(Bytes(ct).last(16)), "c0875924c1c7987947deafd8780acf49");
    std::vector<std::uint8_t> back(LADIES.size());
    EXPECT_TRUE(xaead_open(k, nonce, ct, ad, back));
    // A single flipped bit in the ciphertext makes the open fail.
    ct[5] ^= 0x10;
    EXPECT_FALSE(xaead_open(k, nonce, ct, ad, back));
}

TEST(Crypto, ConstantTimeHelpersAndWipe) {
    const std::uint8_t a[] = {1, 2, 3}, b[] = {1, 2, 4};
    EXPECT_TRUE(equal_ct(a, a));
    EXPECT_FALSE(equal_ct(a, b));
    // Spans of different lengths compare unequal, even when one is a prefix of the other.
    EXPECT_FALSE(equal_ct(Bytes(a), Bytes(a).first(2)));
    const std::uint8_t z[4] = {};
    EXPECT_TRUE(is_zero_ct(z));
    EXPECT_FALSE(is_zero_ct(a));
    Key k = counting_key(1);
    // wipe zeroes the key in place, which is_zero_ct then confirms.
    k.wipe();
    EXPECT_TRUE(is_zero_ct(k));
}

}  // namespace

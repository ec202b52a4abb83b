/*
 * Implements the hash, MAC, key-derivation, key-agreement and AEAD primitives on top of OpenSSL,
 * with libsodium for XChaCha20-Poly1305. The OpenSSL algorithm objects are fetched once into a
 * shared static, and every free function builds its own short-lived context from them. The
 * counter-based AEAD calls turn a 64-bit counter into a 12-byte nonce, and AeadContext keeps one
 * keyed context per direction so that each packet only changes the nonce. A failing primitive or a
 * wrong output size throws through `broken`, while input that fails authentication or is malformed
 * makes the `open` and `x25519` calls return false or nullopt.
 */
#include "vpn/wireguard/crypto.hpp"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>


namespace vespra::vpn::wireguard {
namespace {

// A failing primitive or a wrong size is a broken invariant, not bad input:
// it escapes as an exception to the fatal-error hook.
[[noreturn]] void broken(const std::string& what) { throw std::logic_error("crypto: " + what); }

// Algorithm objects are fetched once and shared; they are immutable.
struct Algorithms {
    // Members are initialised in declaration order before the constructor body runs, so every
    // fetch and sodium_init have already happened when the body checks them.
    EVP_MD* blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    EVP_MAC* blake2s_mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    // sodium_init returns 0 on first success and 1 when already initialised, so `>= 0` accepts
    // both and rejects only -1.
    bool sodium_ready = sodium_init() >= 0;

    Algorithms() {
        if (!blake2s || !blake2s_mac || !hmac || !hkdf || !chacha || !sodium_ready)
            broken("cryptographic algorithms unavailable");
    }
};

// A function-local static is built on the first call, and C++ makes that construction thread-safe;
// if the constructor throws, the static stays unbuilt and a later call tries again.
const Algorithms& algorithms() {
    static const Algorithms a;
    return a;
}

// OpenSSL calls report success as 1; 0 and negative values both count as failure.
void check(int ok, const char* what) {
    if (ok != 1) broken(std::string("failure in ") + what);
}

// Deleters that let unique_ptr release each OpenSSL object type on every exit path, including a
// throw from `check`.
struct MdCtxFree { void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); } };
struct MacCtxFree { void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); } };
struct KdfCtxFree { void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); } };
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); } };
struct CipherCtxFree { void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); } };

// Bytes 0-3 stay zero and the counter fills bytes 4-11 little-endian: counter 0x0102 gives
// n[4]=0x02, n[5]=0x01 and zeros elsewhere.
std::array<std::uint8_t, 12> nonce_for(std::uint64_t counter) {
    std::array<std::uint8_t, 12> n{};
    for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return n;
}

// One AEAD call on a context whose key is already set (or set now).
void seal_with(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, const std::array<std::uint8_t, 12>& nonce,
               Bytes plaintext, Bytes ad, MutableBytes out) {
    // The ciphertext is as long as the plaintext, and the tag follows it, so `out` needs
    // plaintext.size() + TAG_LEN bytes.
    if (out.size() < plaintext.size() + TAG_LEN) broken("aead output too small");
    // A null key leaves the context's earlier key in place and only resets the nonce; AeadContext
    // relies on this.
    check(EVP_EncryptInit_ex2(ctx, nullptr, key, nonce.data(), nullptr), "seal init");
    int len = 0;
    // Associated data goes in with a null output buffer, which OpenSSL's AEAD interface treats as
    // authenticated-only input.
    if (!ad.empty()) check(EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())), "seal ad");
    if (!plaintext.empty())
        check(EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())), "seal");
    check(EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &len), "seal final");
    // The tag can be read only after Final, and it is written right after the ciphertext.
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, TAG_LEN, out.data() + plaintext.size()), "get tag");
}

bool open_with(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, const std::array<std::uint8_t, 12>& nonce,
               Bytes ciphertext, Bytes ad, MutableBytes out) {
    // Input shorter than a tag is bad input, not a broken invariant, so it returns false instead
    // of throwing.
    if (ciphertext.size() < TAG_LEN) return false;
    const std::size_t n = ciphertext.size() - TAG_LEN;
    if (out.size() < n) broken("aead output too small");
    check(EVP_DecryptInit_ex2(ctx, nullptr, key, nonce.data(), nullptr), "open init");
    int len = 0;
    if (!ad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) return false;
    if (n > 0 && EVP_DecryptUpdate(ctx, out.data(), &len, ciphertext.data(), static_cast<int>(n)) != 1) return false;
    // The tag is copied into a local buffer because the ctrl call takes a non-const pointer, so
    // the caller's const input is never written through.
    std::array<std::uint8_t, TAG_LEN> tag;
    std::memcpy(tag.data(), ciphertext.data() + n, TAG_LEN);
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, TAG_LEN, tag.data()), "set tag");
    // The final step compares the tag in constant time.
    if (EVP_DecryptFinal_ex(ctx, out.data() + n, &len) != 1) {
        // Decryption has already written plaintext into `out`, so it is wiped and the caller never
        // sees unauthenticated bytes.
        OPENSSL_cleanse(out.data(), n);
        return false;
    }
    return true;
}

// Sets only the cipher and direction; the key and nonce come later, in seal_with/open_with or the
// AeadContext constructor.
std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> new_cipher_ctx(bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) broken("out of memory");
    const auto* cipher = algorithms().chacha;
    if (encrypt) check(EVP_EncryptInit_ex2(ctx.get(), cipher, nullptr, nullptr, nullptr), "cipher init");
    else check(EVP_DecryptInit_ex2(ctx.get(), cipher, nullptr, nullptr, nullptr), "cipher init");
    return ctx;
}

}  // namespace

// Spans of different lengths compare unequal at once; for equal lengths, CRYPTO_memcmp takes the
// same time wherever the bytes differ.
bool equal_ct(Bytes a, Bytes b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ORs every byte without an early exit, so the time depends only on the length; an empty span
// counts as zero.
bool is_zero_ct(Bytes a) {
    std::uint8_t acc = 0;
    for (auto b : a) acc |= b;
    return acc == 0;
}

void random_bytes(MutableBytes out) {
    check(RAND_bytes(out.data(), static_cast<int>(out.size())), "random");
}

// The parts are hashed as one concatenation: blake2s({a, b}) equals the hash of a followed by b.
Hash blake2s(std::initializer_list<Bytes> parts) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    check(EVP_DigestInit_ex2(ctx.get(), algorithms().blake2s, nullptr), "hash init");
    for (auto p : parts) check(EVP_DigestUpdate(ctx.get(), p.data(), p.size()), "hash update");
    Hash out;
    unsigned int len = 0;
    check(EVP_DigestFinal_ex(ctx.get(), out.data(), &len), "hash final");
    return out;
}

// The MAC's output size is set to MAC_LEN through the size parameter before init.
Mac blake2s_mac(Bytes key, Bytes data) {
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(algorithms().blake2s_mac));
    std::size_t size = MAC_LEN;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
    check(EVP_MAC_init(ctx.get(), key.data(), key.size(), params), "mac init");
    check(EVP_MAC_update(ctx.get(), data.data(), data.size()), "mac update");
    Mac out;
    std::size_t len = 0;
    check(EVP_MAC_final(ctx.get(), out.data(), &len, out.size()), "mac final");
    return out;
}

// HMAC with BLAKE2s-256 as the digest; the parts are fed as one concatenated message.
SecretHash hmac_blake2s(Bytes key, std::initializer_list<Bytes> parts) {
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(algorithms().hmac));
    char digest[] = "BLAKE2S-256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    check(EVP_MAC_init(ctx.get(), key.data(), key.size(), params), "hmac init");
    for (auto p : parts) check(EVP_MAC_update(ctx.get(), p.data(), p.size()), "hmac update");
    SecretHash out;
    std::size_t len = 0;
    check(EVP_MAC_final(ctx.get(), out.data(), &len, out.size()), "hmac final");
    return out;
}

// HKDF with the chaining key as salt and `input` as key material, expanded to 32 bytes per output.
// With two outputs, n is 64: bytes 0-31 go to the first and 32-63 to the second. okm holds 96
// bytes, so callers pass at most three outputs.
void kdf(Bytes chaining_key, Bytes input, std::initializer_list<Secret<32>*> outputs) {
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(algorithms().hkdf));
    char digest[] = "BLAKE2S-256";
    // The extract step needs a key buffer even when the input is empty.
    std::uint8_t empty = 0;
    auto* ikm = input.empty() ? &empty : const_cast<std::uint8_t*>(input.data());
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(chaining_key.data()),
                                          chaining_key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm, input.size()),
        OSSL_PARAM_construct_end()};
    Secret<96> okm;
    const std::size_t n = outputs.size() * 32;
    check(EVP_KDF_derive(ctx.get(), okm.data(), n, params), "hkdf");
    std::size_t i = 0;
    for (auto* out : outputs) std::memcpy(out->data(), okm.data() + 32 * i++, 32);
}

PublicKey x25519_public(const Key& private_key) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), KEY_LEN));
    if (!pkey) broken("x25519 key");
    PublicKey out;
    std::size_t len = out.size();
    check(EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &len), "x25519 public");
    return out;
}

// Returns nullopt for a peer key of the wrong length, a key OpenSSL will not load, a failed
// derivation or an all-zero shared secret.
std::optional<Key> x25519(const Key& private_key, Bytes peer_public) {
    if (peer_public.size() != KEY_LEN) return std::nullopt;
    std::unique_ptr<EVP_PKEY, PkeyFree> ours(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), KEY_LEN));
    std::unique_ptr<EVP_PKEY, PkeyFree> theirs(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), KEY_LEN));
    if (!ours || !theirs) return std::nullopt;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ours.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1)
        return std::nullopt;
    Key out;
    std::size_t len = KEY_LEN;
    // OpenSSL refuses an all-zero result (a low-order peer point).
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != KEY_LEN) return std::nullopt;
    // The zero check is repeated here in constant time, so an all-zero secret is refused whatever
    // OpenSSL's derive returned.
    if (is_zero_ct(out)) return std::nullopt;
    return out;
}

Key generate_private_key() {
    Key k;
    random_bytes(k.span());
    return k;
}

// Builds a fresh context for each call; for repeated sealing under one key, AeadContext avoids
// that setup.
void aead_seal(const Key& key, std::uint64_t counter, Bytes plaintext, Bytes ad, MutableBytes out) {
    auto ctx = new_cipher_ctx(true);
    seal_with(ctx.get(), key.data(), nonce_for(counter), plaintext, ad, out);
}

void chacha20poly1305_seal(const Key& key, Bytes nonce, Bytes plaintext, Bytes ad, MutableBytes out) {
    // A bad nonce size while sealing is a caller's broken invariant and throws, while
    // chacha20poly1305_open treats the same case as bad input and returns false.
    if (nonce.size() != 12) broken("nonce size");
    std::array<std::uint8_t, 12> n;
    std::copy_n(nonce.begin(), 12, n.begin());
    auto ctx = new_cipher_ctx(true);
    seal_with(ctx.get(), key.data(), n, plaintext, ad, out);
}

bool chacha20poly1305_open(const Key& key, Bytes nonce, Bytes ciphertext, Bytes ad, MutableBytes out) {
    if (nonce.size() != 12) return false;
    std::array<std::uint8_t, 12> n;
    std::copy_n(nonce.begin(), 12, n.begin());
    auto ctx = new_cipher_ctx(false);
    return open_with(ctx.get(), key.data(), n, ciphertext, ad, out);
}

bool aead_open(const Key& key, std::uint64_t counter, Bytes ciphertext, Bytes ad, MutableBytes out) {
    auto ctx = new_cipher_ctx(false);
    return open_with(ctx.get(), key.data(), nonce_for(counter), ciphertext, ad, out);
}

// Calling algorithms() makes sure sodium_init has run before the first libsodium call.
void xaead_seal(const Key& key, Bytes nonce, Bytes plaintext, Bytes ad, MutableBytes out) {
    (void)algorithms();
    if (nonce.size() != XNONCE_LEN || out.size() < plaintext.size() + TAG_LEN) broken("xaead sizes");
    unsigned long long len = 0;
    // The output length is always plaintext + TAG_LEN, so `len` is not read.
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(), ad.data(),
                                               ad.size(), nullptr, nonce.data(), key.data());
}

bool xaead_open(const Key& key, Bytes nonce, Bytes ciphertext, Bytes ad, MutableBytes out) {
    (void)algorithms();
    if (nonce.size() != XNONCE_LEN || ciphertext.size() < TAG_LEN) return false;
    if (out.size() < ciphertext.size() - TAG_LEN) broken("xaead sizes");
    unsigned long long len = 0;
    // libsodium returns 0 only when the tag verifies, and -1 otherwise.
    return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext.data(), ciphertext.size(),
                                                      ad.data(), ad.size(), nonce.data(), key.data()) == 0;
}

// Each context is keyed once here, and ownership passes from the unique_ptr to the raw enc_/dec_
// pointers that the destructor frees. The contexts hold mutable state, so calls on one AeadContext
// must not overlap.
AeadContext::AeadContext(const Key& key) : key_(key) {
    enc_ = new_cipher_ctx(true).release();
    dec_ = new_cipher_ctx(false).release();
    check(EVP_EncryptInit_ex2(static_cast<EVP_CIPHER_CTX*>(enc_), nullptr, key_.data(), nullptr, nullptr), "key");
    check(EVP_DecryptInit_ex2(static_cast<EVP_CIPHER_CTX*>(dec_), nullptr, key_.data(), nullptr, nullptr), "key");
}

AeadContext::~AeadContext() {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(enc_));
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(dec_));
}

// No associated data is used, and the nonce comes from `counter`, so two seals under one key must
// never share a counter.
void AeadContext::seal(std::uint64_t counter, Bytes plaintext, MutableBytes out) {
    // The key stays in the context; only the nonce changes per packet.
    seal_with(static_cast<EVP_CIPHER_CTX*>(enc_), nullptr, nonce_for(counter), plaintext, {}, out);
}

// On failure, seal_with's counterpart open_with wipes whatever it wrote into `out` and returns
// false.
bool AeadContext::open(std::uint64_t counter, Bytes ciphertext, MutableBytes out) {
    return open_with(static_cast<EVP_CIPHER_CTX*>(dec_), nullptr, nonce_for(counter), ciphertext, {}, out);
}

}  // namespace vespra::vpn::wireguard

#pragma once
// The primitives of the WireGuard protocol: BLAKE2s (hash, keyed MAC,
// HMAC), the HKDF chain, X25519 and ChaCha20-Poly1305 on OpenSSL 3, and
// XChaCha20-Poly1305 on libsodium for cookie replies. Secrets live in
// types that wipe themselves; tags and MACs are compared in constant time.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include <openssl/crypto.h>

namespace vespra::vpn::wireguard {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t HASH_LEN = 32;
inline constexpr std::size_t MAC_LEN = 16;
inline constexpr std::size_t TAG_LEN = 16;
inline constexpr std::size_t XNONCE_LEN = 24;

/// Fixed-size secret bytes, wiped when dropped.
template <std::size_t N>
class Secret {
public:
    Secret() { bytes_.fill(0); }
    explicit Secret(Bytes b) { std::copy_n(b.begin(), N, bytes_.begin()); }
    Secret(const Secret& o) : bytes_(o.bytes_) {}
    Secret& operator=(const Secret& o) {
        bytes_ = o.bytes_;
        return *this;
    }
    ~Secret() { OPENSSL_cleanse(bytes_.data(), N); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }
    MutableBytes span() { return {bytes_.data(), N}; }
    Bytes span() const { return {bytes_.data(), N}; }
    operator Bytes() const { return span(); }
    /// Overwrites with zeros now.
    void wipe() { OPENSSL_cleanse(bytes_.data(), N); }

private:
    std::array<std::uint8_t, N> bytes_;
};

using Key = Secret<KEY_LEN>;
/// A hash output that is itself secret (chaining keys).
using SecretHash = Secret<HASH_LEN>;
using PublicKey = std::array<std::uint8_t, KEY_LEN>;
using Hash = std::array<std::uint8_t, HASH_LEN>;
using Mac = std::array<std::uint8_t, MAC_LEN>;

/// Constant-time equality; different lengths are unequal.
bool equal_ct(Bytes a, Bytes b);
/// True when every byte is zero, in constant time.
bool is_zero_ct(Bytes a);

/// Fills `out` from the system's cryptographic generator.
void random_bytes(MutableBytes out);

/// BLAKE2s-256 over the concatenation of `parts`.
Hash blake2s(std::initializer_list<Bytes> parts);
/// Keyed BLAKE2s with a 16-byte output (WireGuard's MAC).
Mac blake2s_mac(Bytes key, Bytes data);
/// HMAC with BLAKE2s-256 over the concatenation of `parts`.
SecretHash hmac_blake2s(Bytes key, std::initializer_list<Bytes> parts);
/// HKDF-BLAKE2s with the chaining key as salt and empty info; fills
/// outputs one to three (KDF1, KDF2, KDF3 of the protocol).
void kdf(Bytes chaining_key, Bytes input, std::initializer_list<Secret<32>*> outputs);

/// X25519 public key of a private key.
PublicKey x25519_public(const Key& private_key);
/// X25519 shared secret; empty when the result would be all zeros.
std::optional<Key> x25519(const Key& private_key, Bytes peer_public);
/// A fresh random private key.
Key generate_private_key();

/// ChaCha20-Poly1305 with the protocol's 96-bit nonce (32 zero bits and a
/// little-endian 64-bit counter). `out` holds plaintext + 16 bytes.
void aead_seal(const Key& key, std::uint64_t counter, Bytes plaintext, Bytes ad, MutableBytes out);
/// Opens `ciphertext` (with tag) into `out` (ciphertext - 16 bytes); false on a bad tag.
bool aead_open(const Key& key, std::uint64_t counter, Bytes ciphertext, Bytes ad, MutableBytes out);

/// ChaCha20-Poly1305 with any 96-bit nonce.
void chacha20poly1305_seal(const Key& key, Bytes nonce, Bytes plaintext, Bytes ad, MutableBytes out);
bool chacha20poly1305_open(const Key& key, Bytes nonce, Bytes ciphertext, Bytes ad, MutableBytes out);

/// XChaCha20-Poly1305 (24-byte nonce).
void xaead_seal(const Key& key, Bytes nonce, Bytes plaintext, Bytes ad, MutableBytes out);
bool xaead_open(const Key& key, Bytes nonce, Bytes ciphertext, Bytes ad, MutableBytes out);

/// A ChaCha20-Poly1305 key with its cipher context kept for the life of a
/// session, so that per-packet work is only the nonce and the data.
class AeadContext {
public:
    explicit AeadContext(const Key& key);
    ~AeadContext();
    AeadContext(const AeadContext&) = delete;
    AeadContext& operator=(const AeadContext&) = delete;

    void seal(std::uint64_t counter, Bytes plaintext, MutableBytes out);
    bool open(std::uint64_t counter, Bytes ciphertext, MutableBytes out);

private:
    Key key_;
    void* enc_;  // EVP_CIPHER_CTX
    void* dec_;
};

}  // namespace vespra::vpn::wireguard

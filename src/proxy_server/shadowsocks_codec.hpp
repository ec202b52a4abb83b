#pragma once
// Shadowsocks wire format, without I/O: cipher table, key derivation and the
// AEAD chunk framing
//   [salt] then chunks of [seal(len as u16 BE, len <= 0x3FFF)][seal(payload)]
// with a per-direction subkey HKDF-SHA1(master, salt, "ss-subkey") and a
// 12-byte little-endian nonce counter bumped after every seal or open.
// The unencrypted method passes bytes unchanged.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vespra::shadowsocks {

enum class Cipher { none, aes_128_gcm, aes_256_gcm, chacha20_ietf_poly1305 };

/// Looks up a cipher by its lower-cased name ("none", "plain",
/// "aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305").
std::optional<Cipher> lookup_cipher(std::string_view lower_name);

/// Key (and salt) length of a cipher; 0 for none.
std::size_t key_size(Cipher cipher);

inline constexpr std::size_t TAG_SIZE = 16;
inline constexpr std::size_t NONCE_SIZE = 12;
inline constexpr std::size_t MAX_PAYLOAD = 0x3FFF;

/// The master key: OpenSSL's EVP_BytesToKey with MD5, one round, no salt.
std::vector<std::uint8_t> derive_master_key(std::string_view password, std::size_t key_len);

/// The address header for a name target: 03, length, host, port (BE).
/// Fails for a host longer than 255 bytes.
Result<std::string> address_header(std::string_view host, std::uint16_t port);

/// One direction's AEAD state.
class AeadState {
public:
    AeadState(Cipher cipher, const std::vector<std::uint8_t>& master, std::string_view salt);
    ~AeadState();
    AeadState(AeadState&&) noexcept;
    AeadState& operator=(AeadState&&) noexcept;

    /// Appends seal(plain) to `out` and bumps the nonce.
    void seal(std::string_view plain, std::string& out);
    /// Opens `sealed` (ciphertext followed by its tag) into `out`; false
    /// when the tag does not verify. Bumps the nonce on success.
    bool open(std::string_view sealed, std::string& out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// Encrypting side of a connection: the first output carries the salt.
class Encoder {
public:
    /// `salt` must be key_size(cipher) random bytes (ignored for none).
    Encoder(Cipher cipher, const std::vector<std::uint8_t>& master, std::string salt);
    /// Appends the framing of `plain` (split into chunks of MAX_PAYLOAD).
    void encode(std::string_view plain, std::string& out);

private:
    Cipher cipher_;
    std::string salt_;
    bool salt_sent_ = false;
    std::optional<AeadState> state_;
};

/// Decrypting side: feed raw bytes, take plaintext.
class Decoder {
public:
    enum class Status { ok, bad_tag, bad_length };

    Decoder(Cipher cipher, std::vector<std::uint8_t> master);
    /// Consumes `raw`, appending whatever plaintext is complete to `out`.
    /// After an error the decoder stays failed.
    Status decode(std::string_view raw, std::string& out);
    /// True when no chunk is partly received: an end of stream here is a
    /// clean end, anywhere else the stream was cut short.
    bool at_boundary() const noexcept { return pending_.empty() && payload_len_ == 0; }

private:
    Cipher cipher_;
    std::vector<std::uint8_t> master_;
    std::string pending_;
    std::optional<AeadState> state_;
    std::size_t payload_len_ = 0;  ///< length of the chunk being waited for, 0 when waiting for a length
    Status failed_ = Status::ok;
};

}  // namespace vespra::shadowsocks

/*
 * Implements the Shadowsocks AEAD wire format with OpenSSL. A name table maps to a Cipher,
 * derive_master_key turns the password into a master key, and AeadState derives a per-salt subkey
 * and seals or opens one piece per nonce. Encoder writes the salt once, then frames each write as
 * a sealed length followed by a sealed payload. Decoder buffers raw input, builds its AeadState
 * from the peer's salt and emits plaintext only for whole, verified chunks. Both sides must seal
 * and open in the same order, since every seal or open advances the nonce.
 */
#include "proxy_server/shadowsocks_codec.hpp"

#include <cstring>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace vespra::shadowsocks {

// The comparison is exact and case-sensitive, so callers pass the name already lower-cased; "none"
// and "plain" both select the unencrypted method, and any other text yields nullopt.
std::optional<Cipher> lookup_cipher(std::string_view name) {
    if (name == "none" || name == "plain") return Cipher::none;
    if (name == "aes-128-gcm") return Cipher::aes_128_gcm;
    if (name == "aes-256-gcm") return Cipher::aes_256_gcm;
    if (name == "chacha20-ietf-poly1305") return Cipher::chacha20_ietf_poly1305;
    return std::nullopt;
}

// The trailing return only runs for a value outside the enum, giving it the same zero length as
// none.
std::size_t key_size(Cipher cipher) {
    switch (cipher) {
        case Cipher::none: return 0;
        case Cipher::aes_128_gcm: return 16;
        case Cipher::aes_256_gcm: return 32;
        case Cipher::chacha20_ietf_poly1305: return 32;
    }
    return 0;
}

// Each round hashes the previous digest followed by the password. For key_len 32, two MD5 rounds
// give 16 + 16 bytes; for 16, one round suffices; for 0, the loop never runs and the result is
// empty.
std::vector<std::uint8_t> derive_master_key(std::string_view password, std::size_t key_len) {
    // EVP_BytesToKey(MD5): D_i = MD5(D_{i-1} || password), concatenated.
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> prev;
    while (key.size() < key_len) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
        if (!prev.empty()) EVP_DigestUpdate(ctx, prev.data(), prev.size());
        EVP_DigestUpdate(ctx, password.data(), password.size());
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx, digest, &n);
        EVP_MD_CTX_free(ctx);
        prev.assign(digest, digest + n);
        key.insert(key.end(), prev.begin(), prev.end());
    }
    // Trims the last round when key_len is not a multiple of the 16-byte MD5 digest.
    key.resize(key_len);
    return key;
}

// Example: host "abc" with port 8388 gives the 7 bytes 03 03 'a' 'b' 'c' 20 C4; the 255 limit is
// what a one-byte length can hold.
Result<std::string> address_header(std::string_view host, std::uint16_t port) {
    if (host.size() > 255) return make_error("target host name longer than 255 bytes");
    std::string out;
    out.reserve(host.size() + 4);
    out.push_back('\x03');
    out.push_back(static_cast<char>(host.size()));
    out.append(host);
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port & 0xFF));
    return out;
}

// The constructor prepares both an encrypting and a decrypting context; seal uses only the first
// and open only the second, but both advance the one nonce.
struct AeadState::Impl {
    const EVP_CIPHER* cipher = nullptr;
    EVP_CIPHER_CTX* enc = nullptr;
    EVP_CIPHER_CTX* dec = nullptr;
    // 32 bytes is the largest key_size in the table; key_len records how much of it the subkey
    // fills.
    unsigned char key[32]{};
    std::size_t key_len = 0;
    unsigned char nonce[NONCE_SIZE]{};

    ~Impl() {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
        OPENSSL_cleanse(key, sizeof key);
    }
    // Increments the nonce as a little-endian counter: byte 0 first, carrying into the next byte
    // only when one wraps to zero, so ff 00 00 becomes 00 01 00.
    void bump() {
        for (auto& b : nonce)
            if (++b != 0) break;
    }
};

// The master key must be key_size(cipher) bytes, at most the 32 that key holds. The salt is read
// only here, to derive the subkey, and need not outlive the call.
AeadState::AeadState(Cipher cipher, const std::vector<std::uint8_t>& master, std::string_view salt)
    : impl_(std::make_unique<Impl>()) {
    switch (cipher) {
        case Cipher::aes_128_gcm: impl_->cipher = EVP_aes_128_gcm(); break;
        case Cipher::aes_256_gcm: impl_->cipher = EVP_aes_256_gcm(); break;
        case Cipher::chacha20_ietf_poly1305: impl_->cipher = EVP_chacha20_poly1305(); break;
        // Encoder and Decoder only build a state for encrypted methods, so reaching this case is a
        // caller's logic error.
        case Cipher::none: throw std::logic_error("no AEAD state for the unencrypted method");
    }
    // The subkey takes the master key's length, which is also the cipher's key length.
    impl_->key_len = master.size();

    // subkey = HKDF-SHA1(master, salt, "ss-subkey")
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    char digest[] = "SHA1";
    char info[] = "ss-subkey";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(master.data()), master.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1),
        OSSL_PARAM_construct_end(),
    };
    // On failure the KDF context is freed before throwing, and impl_ then releases the partly
    // built Impl.
    if (EVP_KDF_derive(kctx, impl_->key, impl_->key_len, params) != 1) {
        EVP_KDF_CTX_free(kctx);
        throw std::runtime_error("HKDF failed");
    }
    EVP_KDF_CTX_free(kctx);

    impl_->enc = EVP_CIPHER_CTX_new();
    impl_->dec = EVP_CIPHER_CTX_new();
    // The cipher and the 12-byte nonce length are set once here. seal and open later pass a null
    // cipher, which keeps these settings and only installs the key and the current nonce.
    EVP_EncryptInit_ex(impl_->enc, impl_->cipher, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(impl_->enc, EVP_CTRL_AEAD_SET_IVLEN, NONCE_SIZE, nullptr);
    EVP_DecryptInit_ex(impl_->dec, impl_->cipher, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(impl_->dec, EVP_CTRL_AEAD_SET_IVLEN, NONCE_SIZE, nullptr);
}

// These are defined here, where Impl is complete, since unique_ptr<Impl> needs the full type to
// destroy or replace it.
AeadState::~AeadState() = default;
AeadState::AeadState(AeadState&&) noexcept = default;
AeadState& AeadState::operator=(AeadState&&) noexcept = default;

void AeadState::seal(std::string_view plain, std::string& out) {
    // Re-initialising with the current nonce gives each piece its own nonce; the bump at the end
    // moves on to the next one.
    EVP_EncryptInit_ex(impl_->enc, nullptr, nullptr, impl_->key, impl_->nonce);
    std::size_t base = out.size();
    // The output is ciphertext as long as plain, followed by the 16-byte tag; for example, a
    // 2-byte length piece grows out by 18 bytes.
    out.resize(base + plain.size() + TAG_SIZE);
    auto* dst = reinterpret_cast<unsigned char*>(out.data() + base);
    int n = 0;
    EVP_EncryptUpdate(impl_->enc, dst, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    int m = 0;
    EVP_EncryptFinal_ex(impl_->enc, dst + n, &m);
    // The tag is fetched after the final step and written right after the ciphertext.
    EVP_CIPHER_CTX_ctrl(impl_->enc, EVP_CTRL_AEAD_GET_TAG, TAG_SIZE, dst + plain.size());
    impl_->bump();
}

// Returns false without touching out or the nonce when sealed is shorter than a bare tag.
bool AeadState::open(std::string_view sealed, std::string& out) {
    if (sealed.size() < TAG_SIZE) return false;
    const std::size_t len = sealed.size() - TAG_SIZE;
    EVP_DecryptInit_ex(impl_->dec, nullptr, nullptr, impl_->key, impl_->nonce);
    std::size_t base = out.size();
    out.resize(base + len);
    auto* dst = reinterpret_cast<unsigned char*>(out.data() + base);
    int n = 0;
    EVP_DecryptUpdate(impl_->dec, dst, &n, reinterpret_cast<const unsigned char*>(sealed.data()),
                      static_cast<int>(len));
    unsigned char tag[TAG_SIZE];
    // The tag is copied into a local buffer because the control call takes a writable pointer,
    // while sealed is read-only.
    std::memcpy(tag, sealed.data() + len, TAG_SIZE);
    EVP_CIPHER_CTX_ctrl(impl_->dec, EVP_CTRL_AEAD_SET_TAG, TAG_SIZE, tag);
    int m = 0;
    if (EVP_DecryptFinal_ex(impl_->dec, dst + n, &m) != 1) {
        // Drops the unverified plaintext already written, leaving out as it was; the nonce is not
        // bumped on failure.
        out.resize(base);
        return false;
    }
    impl_->bump();
    return true;
}

Encoder::Encoder(Cipher cipher, const std::vector<std::uint8_t>& master, std::string salt)
    : cipher_(cipher), salt_(std::move(salt)) {
    // For none, no state is created, and encode never touches state_.
    if (cipher_ != Cipher::none) state_.emplace(cipher_, master, salt_);
}

void Encoder::encode(std::string_view plain, std::string& out) {
    if (cipher_ == Cipher::none) {
        out.append(plain);
        return;
    }
    // The salt precedes only the first encrypted output; an empty plain on the first call still
    // emits it.
    if (!salt_sent_) {
        out.append(salt_);
        salt_sent_ = true;
    }
    // Each chunk uses two nonces, one for its length and one for its payload. For 20000 bytes that
    // gives chunks of 16383 and 3617 bytes, each with 34 extra bytes of length and tags; an empty
    // plain adds no chunk.
    while (!plain.empty()) {
        std::size_t n = std::min(plain.size(), MAX_PAYLOAD);
        const char len[2] = {static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
        state_->seal(std::string_view(len, 2), out);
        state_->seal(plain.substr(0, n), out);
        plain.remove_prefix(n);
    }
}

Decoder::Decoder(Cipher cipher, std::vector<std::uint8_t> master) : cipher_(cipher), master_(std::move(master)) {}

Decoder::Status Decoder::decode(std::string_view raw, std::string& out) {
    // A failure is sticky: later input is dropped, and the first error is returned again.
    if (failed_ != Status::ok) return failed_;
    if (cipher_ == Cipher::none) {
        out.append(raw);
        return Status::ok;
    }
    pending_.append(raw);
    std::size_t pos = 0;
    // The peer's salt is as long as the key, for example 32 bytes for aes-256-gcm.
    const std::size_t salt_len = master_.size();
    if (!state_) {
        // Until the whole salt has arrived, nothing is consumed; the bytes wait in pending_ for
        // the next call.
        if (pending_.size() < salt_len) return Status::ok;
        state_.emplace(cipher_, master_, std::string_view(pending_).substr(0, salt_len));
        pos = salt_len;
    }
    for (;;) {
        std::string_view rest = std::string_view(pending_).substr(pos);
        // payload_len_ records across calls which half of a chunk comes next: 0 means an 18-byte
        // sealed length; otherwise a sealed payload of that many bytes plus its tag.
        if (payload_len_ == 0) {
            if (rest.size() < 2 + TAG_SIZE) break;
            std::string len;
            // Assigning failed_ inside the return makes the error stick for later calls.
            if (!state_->open(rest.substr(0, 2 + TAG_SIZE), len)) return failed_ = Status::bad_tag;
            std::size_t n = static_cast<unsigned char>(len[0]) << 8 | static_cast<unsigned char>(len[1]);
            // The two high bits are reserved; an empty chunk is never sent.
            if (n == 0 || n > MAX_PAYLOAD) return failed_ = Status::bad_length;
            payload_len_ = n;
            pos += 2 + TAG_SIZE;
            continue;
        }
        // A partial payload stays in pending_ with payload_len_ still set, so the next call
        // resumes without reopening the length.
        if (rest.size() < payload_len_ + TAG_SIZE) break;
        if (!state_->open(rest.substr(0, payload_len_ + TAG_SIZE), out)) return failed_ = Status::bad_tag;
        pos += payload_len_ + TAG_SIZE;
        payload_len_ = 0;
    }
    // Only consumed bytes are erased. For example, a 32-byte salt plus one 18-byte length piece
    // erases 50 bytes and leaves any payload start buffered.
    pending_.erase(0, pos);
    return Status::ok;
}

}  // namespace vespra::shadowsocks

#pragma once
// Wire formats and protocol constants of WireGuard, in one place.
// All integers on the wire are little-endian; every struct is made of
// byte arrays so that it has no padding and copies straight from a datagram.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "vpn/wireguard/crypto.hpp"

namespace vespra::vpn::wireguard {

// Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s with WireGuard's prologue and labels.
inline constexpr std::string_view CONSTRUCTION = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view IDENTIFIER = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::string_view LABEL_MAC1 = "mac1----";
inline constexpr std::string_view LABEL_COOKIE = "cookie--";

enum class MessageType : std::uint8_t {
    handshake_initiation = 1,
    handshake_response = 2,
    cookie_reply = 3,
    transport_data = 4,
};

inline constexpr std::size_t TIMESTAMP_LEN = 12;  // TAI64N

struct MessageInitiation {
    std::uint8_t type[4];  // type and three reserved zero bytes
    std::uint8_t sender[4];
    std::uint8_t ephemeral[KEY_LEN];
    std::uint8_t encrypted_static[KEY_LEN + TAG_LEN];
    std::uint8_t encrypted_timestamp[TIMESTAMP_LEN + TAG_LEN];
    std::uint8_t mac1[MAC_LEN];
    std::uint8_t mac2[MAC_LEN];
};
static_assert(sizeof(MessageInitiation) == 148);
static_assert(offsetof(MessageInitiation, mac1) == 116);
static_assert(offsetof(MessageInitiation, mac2) == 132);

struct MessageResponse {
    std::uint8_t type[4];
    std::uint8_t sender[4];
    std::uint8_t receiver[4];
    std::uint8_t ephemeral[KEY_LEN];
    std::uint8_t encrypted_nothing[TAG_LEN];
    std::uint8_t mac1[MAC_LEN];
    std::uint8_t mac2[MAC_LEN];
};
static_assert(sizeof(MessageResponse) == 92);
static_assert(offsetof(MessageResponse, mac1) == 60);
static_assert(offsetof(MessageResponse, mac2) == 76);

struct MessageCookieReply {
    std::uint8_t type[4];
    std::uint8_t receiver[4];
    std::uint8_t nonce[XNONCE_LEN];
    std::uint8_t encrypted_cookie[MAC_LEN + TAG_LEN];
};
static_assert(sizeof(MessageCookieReply) == 64);

struct MessageTransportHeader {
    std::uint8_t type[4];
    std::uint8_t receiver[4];
    std::uint8_t counter[8];
};
inline constexpr std::size_t DATA_HEADER_LEN = sizeof(MessageTransportHeader);
static_assert(DATA_HEADER_LEN == 16);
/// The smallest transport message: a keepalive (header and a bare tag).
inline constexpr std::size_t DATA_MIN_LEN = DATA_HEADER_LEN + TAG_LEN;
static_assert(DATA_MIN_LEN == 32);
/// Transport plaintexts are padded to a multiple of this.
inline constexpr std::size_t PADDING_MULTIPLE = 16;
/// Bytes a transport message adds to a padded packet.
inline constexpr std::size_t DATA_OVERHEAD = DATA_HEADER_LEN + TAG_LEN;

// Message counts and times (the protocol's published values).
inline constexpr std::uint64_t REKEY_AFTER_MESSAGES = std::uint64_t{1} << 60;
inline constexpr std::uint64_t REJECT_AFTER_MESSAGES = ~std::uint64_t{0} - (std::uint64_t{1} << 13);
using Seconds = std::chrono::seconds;
inline constexpr Seconds REKEY_AFTER_TIME{120};
inline constexpr Seconds REJECT_AFTER_TIME{180};
inline constexpr Seconds REKEY_ATTEMPT_TIME{90};
inline constexpr Seconds REKEY_TIMEOUT{5};
inline constexpr Seconds KEEPALIVE_TIMEOUT{10};
inline constexpr Seconds COOKIE_SECRET_LIFETIME{120};
/// After this long without a new session every key is wiped.
inline constexpr Seconds WIPE_AFTER_TIME = 3 * REJECT_AFTER_TIME;
/// Replay window, in packets.
inline constexpr std::size_t REPLAY_WINDOW_BITS = 8192;

/// Writes `v` little-endian into `out`.
template <std::size_t N, class T>
void put_le(std::uint8_t (&out)[N], T v) {
    static_assert(N == sizeof(T));
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
}

/// Reads a little-endian integer.
template <class T, std::size_t N>
T get_le(const std::uint8_t (&in)[N]) {
    static_assert(N == sizeof(T));
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < N; ++i) v |= std::uint64_t{in[i]} << (8 * i);
    return static_cast<T>(v);
}

/// Copies a wire struct out of a datagram of exactly its size.
template <class M>
M read_message(Bytes datagram) {
    M m;
    std::memcpy(&m, datagram.data(), sizeof(M));
    return m;
}

/// The bytes of a wire struct.
template <class M>
Bytes as_bytes(const M& m) {
    return {reinterpret_cast<const std::uint8_t*>(&m), sizeof(M)};
}

}  // namespace vespra::vpn::wireguard

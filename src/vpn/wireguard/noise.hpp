#pragma once
// The Noise_IKpsk2 handshake of WireGuard as pure functions: every input
// (keys, ephemeral secrets, indices, timestamps) is a parameter, so the
// derived values are reproducible in tests. mac1/mac2 and cookies too.

#include <array>
#include <cstdint>
#include <optional>

#include "vpn/wireguard/crypto.hpp"
#include "vpn/wireguard/messages.hpp"

namespace vespra::vpn::wireguard {

using Timestamp = std::array<std::uint8_t, TIMESTAMP_LEN>;

/// TAI64N label of a Unix time in nanoseconds.
Timestamp tai64n(std::int64_t unix_nanos);

/// Values fixed for one pair of static keys, computed once.
struct PeerKeys {
    Key local_private;
    PublicKey local_public{};
    PublicKey remote_public{};
    Key preshared;  // zeros without a preshared key
    std::optional<Key> static_static;  // DH(s_local, S_remote); empty for a low-order peer key
    Key mac1_key_local;    // HASH(LABEL_MAC1 || S_local): checks what we receive
    Key mac1_key_remote;   // HASH(LABEL_MAC1 || S_remote): stamps what we send
    Key cookie_key_local;  // HASH(LABEL_COOKIE || S_local): seals cookies we hand out
    Key cookie_key_remote; // HASH(LABEL_COOKIE || S_remote): opens cookies we get

    static PeerKeys make(const Key& local_private, const PublicKey& remote_public, const Key& preshared);
};

/// The chain after the first message: what the initiator keeps until the
/// response arrives, and what the responder derives from an initiation.
struct HandshakeChain {
    SecretHash chaining_key;
    Hash hash{};
    Key ephemeral_private;       // ours (initiator side)
    PublicKey remote_ephemeral{};  // theirs (responder side)
    std::uint32_t local_index = 0;
    std::uint32_t remote_index = 0;
};

/// The two transport keys of a finished handshake.
struct TransportKeys {
    Key send;
    Key receive;
};

/// Fills `msg` (macs left zero) and returns the initiator's chain.
HandshakeChain create_initiation(const PeerKeys& keys, const Key& ephemeral_private, std::uint32_t local_index,
                                 const Timestamp& timestamp, MessageInitiation& msg);

/// What a responder learns from a valid initiation.
struct ConsumedInitiation {
    HandshakeChain chain;
    Timestamp timestamp{};
};

/// Opens an initiation addressed to `keys.local_*` from `keys.remote_public`;
/// empty when it does not authenticate or names another static key.
std::optional<ConsumedInitiation> consume_initiation(const PeerKeys& keys, const MessageInitiation& msg);

/// Fills `msg` (macs left zero) and returns the responder's transport keys.
TransportKeys create_response(const PeerKeys& keys, const HandshakeChain& initiation, const Key& ephemeral_private,
                              std::uint32_t local_index, MessageResponse& msg);

/// Opens a response to `chain`; empty when it does not authenticate.
std::optional<TransportKeys> consume_response(const PeerKeys& keys, const HandshakeChain& chain,
                                              const MessageResponse& msg);

/// Stamps mac1 (and mac2 when a cookie is given) over `message`, whose
/// last 32 bytes are mac1 and mac2.
void write_macs(MutableBytes message, const Key& mac1_key, const std::optional<Mac>& cookie);
/// Checks mac1 of `message` in constant time.
bool mac1_valid(Bytes message, const Key& mac1_key);
/// Checks mac2 of `message` against `cookie` in constant time.
bool mac2_valid(Bytes message, const Mac& cookie);

}  // namespace vespra::vpn::wireguard

/*
 * Carries out WireGuard's Noise_IKpsk2 handshake as pure functions over keys, ephemerals, indices
 * and timestamps supplied by the caller. PeerKeys::make precomputes the static-static secret and
 * the mac1 and cookie keys once for each pair of static keys. The initiator calls
 * create_initiation and keeps the returned HandshakeChain. The responder runs consume_initiation
 * on that message and then create_response on the resulting chain, and the initiator finishes with
 * consume_response on its kept chain, so both end with mirrored TransportKeys. Every token mixes
 * the transcript hash with mix_hash and advances the chaining key with kdf, so both sides must
 * handle the tokens in the same order; write_macs and the two validators stamp and check the
 * trailing mac1 and mac2 fields.
 */
#include "vpn/wireguard/noise.hpp"

#include <cstring>

namespace vespra::vpn::wireguard {
namespace {

// Views the characters as bytes without copying, so the result is valid only while the string's
// storage lives, as it does for the constants passed here.
Bytes text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// C0 and H0: the chain before any key is mixed in.
struct InitialChain {
    Hash chaining_key = blake2s({text(CONSTRUCTION)});
    Hash hash = blake2s({chaining_key, text(IDENTIFIER)});
};

// A function-local static, so both constant hashes are computed once on first use, and its
// initialisation is thread-safe by the language rules.
const InitialChain& initial() {
    static const InitialChain c;
    return c;
}

// H' = HASH(H || data); every token and ciphertext of the handshake passes through here.
Hash mix_hash(const Hash& h, Bytes data) { return blake2s({h, data}); }

// A failed exchange (low-order point) feeds zeros; peers with such keys are refused earlier.
Bytes or_zero(const std::optional<Key>& k) {
    // Static so that the view returned for an empty optional stays valid after the function
    // returns.
    static const std::array<std::uint8_t, KEY_LEN> zero{};
    return k ? k->span() : Bytes(zero);
}

// Derives a per-peer MAC or cookie key as HASH(label || public key) and uses the 32-byte digest
// directly as a key.
Key hash_key(std::string_view label, const PublicKey& pub) {
    const Hash h = blake2s({text(label), pub});
    return Key(h);
}

}  // namespace

// Produces 8 big-endian bytes of seconds followed by 4 big-endian bytes of nanoseconds; for
// example, unix_nanos 1,500,000,000 gives the label plus 1 second and 500,000,000 nanoseconds.
// Big-endian order makes a later time compare greater byte by byte.
Timestamp tai64n(std::int64_t unix_nanos) {
    // TAI64 label: 2^62 + seconds (+10 for the TAI offset), big-endian.
    const std::uint64_t secs = 0x400000000000000aULL + static_cast<std::uint64_t>(unix_nanos / 1000000000);
    const auto nanos = static_cast<std::uint32_t>(unix_nanos % 1000000000);
    Timestamp t{};
    for (int i = 0; i < 8; ++i) t[i] = static_cast<std::uint8_t>(secs >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
    return t;
}

// static_static stays empty when x25519 fails for this key pair, and consume_initiation then
// refuses every initiation for the pair.
PeerKeys PeerKeys::make(const Key& local_private, const PublicKey& remote_public, const Key& preshared) {
    PeerKeys k;
    k.local_private = local_private;
    k.local_public = x25519_public(local_private);
    k.remote_public = remote_public;
    k.preshared = preshared;
    k.static_static = x25519(local_private, remote_public);
    k.mac1_key_local = hash_key(LABEL_MAC1, k.local_public);
    k.mac1_key_remote = hash_key(LABEL_MAC1, remote_public);
    k.cookie_key_local = hash_key(LABEL_COOKIE, k.local_public);
    k.cookie_key_remote = hash_key(LABEL_COOKIE, remote_public);
    return k;
}

// Seals the local static key with the key from es and the timestamp with the key from ss, and
// mixes each ciphertext into the hash only after sealing it, so the responder must use the same
// pre-mix hash as associated data.
HandshakeChain create_initiation(const PeerKeys& keys, const Key& ephemeral_private, std::uint32_t local_index,
                                 const Timestamp& timestamp, MessageInitiation& msg) {
    // Zeroes the three reserved type bytes as well as both MAC fields.
    std::memset(&msg, 0, sizeof msg);
    msg.type[0] = static_cast<std::uint8_t>(MessageType::handshake_initiation);
    put_le(msg.sender, local_index);

    HandshakeChain c;
    c.local_index = local_index;
    c.ephemeral_private = ephemeral_private;
    // Both sides start from the same constant chain and mix in the responder's static public key:
    // the remote key here, the local key in consume_initiation.
    c.chaining_key = SecretHash(initial().chaining_key);
    c.hash = mix_hash(initial().hash, keys.remote_public);  // H = HASH(H || S_r)

    // e
    const PublicKey e_pub = x25519_public(ephemeral_private);
    std::memcpy(msg.ephemeral, e_pub.data(), KEY_LEN);
    // A kdf with a single output replaces only the chaining key; the ephemeral also goes into the
    // hash on the next line.
    kdf(c.chaining_key, e_pub, {&c.chaining_key});
    c.hash = mix_hash(c.hash, e_pub);

    // es
    Key k;
    const auto es = x25519(ephemeral_private, keys.remote_public);
    // Two outputs: the next chaining key and the key k that seals the static key with nonce 0.
    kdf(c.chaining_key, or_zero(es), {&c.chaining_key, &k});
    // s
    aead_seal(k, 0, keys.local_public, c.hash, msg.encrypted_static);
    c.hash = mix_hash(c.hash, msg.encrypted_static);

    // ss
    kdf(c.chaining_key, or_zero(keys.static_static), {&c.chaining_key, &k});
    // Nonce 0 again, which is valid here only because k was just replaced by the ss derivation.
    aead_seal(k, 0, timestamp, c.hash, msg.encrypted_timestamp);
    c.hash = mix_hash(c.hash, msg.encrypted_timestamp);
    return c;
}

// Mirrors create_initiation. A DH failure, a bad tag or an unexpected static key returns empty,
// with nothing kept.
std::optional<ConsumedInitiation> consume_initiation(const PeerKeys& keys, const MessageInitiation& msg) {
    // A peer key that gave no static-static secret can never complete an initiation.
    if (!keys.static_static) return std::nullopt;
    ConsumedInitiation out;
    HandshakeChain& c = out.chain;
    c.remote_index = get_le<std::uint32_t>(msg.sender);
    c.chaining_key = SecretHash(initial().chaining_key);
    c.hash = mix_hash(initial().hash, keys.local_public);

    // e
    std::memcpy(c.remote_ephemeral.data(), msg.ephemeral, KEY_LEN);
    kdf(c.chaining_key, c.remote_ephemeral, {&c.chaining_key});
    c.hash = mix_hash(c.hash, c.remote_ephemeral);

    // es
    const auto es = x25519(keys.local_private, c.remote_ephemeral);
    if (!es) return std::nullopt;
    Key k;
    kdf(c.chaining_key, *es, {&c.chaining_key, &k});
    // s
    Key peer_static;
    if (!aead_open(k, 0, msg.encrypted_static, c.hash, peer_static.span())) return std::nullopt;
    // The initiation decrypted, but it is still refused unless it names exactly the configured
    // peer; the comparison runs in constant time.
    if (!equal_ct(peer_static, keys.remote_public)) return std::nullopt;
    c.hash = mix_hash(c.hash, msg.encrypted_static);

    // ss
    kdf(c.chaining_key, *keys.static_static, {&c.chaining_key, &k});
    // Only the timestamp's authenticity is established here; the caller receives it and does any
    // comparison.
    if (!aead_open(k, 0, msg.encrypted_timestamp, c.hash, out.timestamp)) return std::nullopt;
    c.hash = mix_hash(c.hash, msg.encrypted_timestamp);
    return out;
}

// Advances a copy of the responder's chain, leaving `initiation` untouched; receiver echoes the
// index that the initiator sent as its sender.
TransportKeys create_response(const PeerKeys& keys, const HandshakeChain& initiation, const Key& ephemeral_private,
                              std::uint32_t local_index, MessageResponse& msg) {
    std::memset(&msg, 0, sizeof msg);
    msg.type[0] = static_cast<std::uint8_t>(MessageType::handshake_response);
    put_le(msg.sender, local_index);
    put_le(msg.receiver, initiation.remote_index);

    SecretHash ck = initiation.chaining_key;
    Hash h = initiation.hash;

    // e
    const PublicKey e_pub = x25519_public(ephemeral_private);
    std::memcpy(msg.ephemeral, e_pub.data(), KEY_LEN);
    kdf(ck, e_pub, {&ck});
    h = mix_hash(h, e_pub);
    // ee
    const auto ee = x25519(ephemeral_private, initiation.remote_ephemeral);
    kdf(ck, or_zero(ee), {&ck});
    // se
    const auto se = x25519(ephemeral_private, keys.remote_public);
    kdf(ck, or_zero(se), {&ck});
    // psk
    Key tau;
    Key k;
    // Three outputs from the preshared key: the next chaining key, tau (mixed only into the hash),
    // and k, which seals an empty payload, so encrypted_nothing holds just a tag.
    kdf(ck, keys.preshared, {&ck, &tau, &k});
    h = mix_hash(h, tau);
    aead_seal(k, 0, {}, h, msg.encrypted_nothing);

    TransportKeys t;
    // The first key carries initiator-to-responder traffic.
    kdf(ck, {}, {&t.receive, &t.send});
    return t;
}

// Replays the responder's steps from the initiator's kept chain; a DH failure or a bad tag gives
// empty.
std::optional<TransportKeys> consume_response(const PeerKeys& keys, const HandshakeChain& chain,
                                              const MessageResponse& msg) {
    SecretHash ck = chain.chaining_key;
    Hash h = chain.hash;

    PublicKey e_remote;
    std::memcpy(e_remote.data(), msg.ephemeral, KEY_LEN);
    // e
    kdf(ck, e_remote, {&ck});
    h = mix_hash(h, e_remote);
    // ee
    const auto ee = x25519(chain.ephemeral_private, e_remote);
    if (!ee) return std::nullopt;
    kdf(ck, *ee, {&ck});
    // se
    const auto se = x25519(keys.local_private, e_remote);
    if (!se) return std::nullopt;
    kdf(ck, *se, {&ck});
    // psk
    Key tau;
    Key k;
    kdf(ck, keys.preshared, {&ck, &tau, &k});
    h = mix_hash(h, tau);
    // The buffer exists only so that the zero-length output view has a valid pointer, since the
    // bare tag decrypts to no bytes.
    std::uint8_t nothing[1];
    if (!aead_open(k, 0, msg.encrypted_nothing, h, MutableBytes(nothing, 0))) return std::nullopt;

    TransportKeys t;
    kdf(ck, {}, {&t.send, &t.receive});
    return t;
}

// Expects at least 2 * MAC_LEN bytes. mac1 covers every byte before it, and mac2 covers everything
// before it, including the new mac1, so mac1 must be written first; in a 148-byte initiation, mac1
// sits at 116 and mac2 at 132.
void write_macs(MutableBytes message, const Key& mac1_key, const std::optional<Mac>& cookie) {
    const std::size_t mac1_at = message.size() - 2 * MAC_LEN;
    const std::size_t mac2_at = message.size() - MAC_LEN;
    const Mac mac1 = blake2s_mac(mac1_key, message.first(mac1_at));
    std::memcpy(message.data() + mac1_at, mac1.data(), MAC_LEN);
    if (cookie) {
        const Mac mac2 = blake2s_mac(*cookie, message.first(mac2_at));
        std::memcpy(message.data() + mac2_at, mac2.data(), MAC_LEN);
    } else {
        // Without a cookie, mac2 is sent as zeros.
        std::memset(message.data() + mac2_at, 0, MAC_LEN);
    }
}

bool mac1_valid(Bytes message, const Key& mac1_key) {
    // Rejects input too short to hold both MACs before the subtraction below could wrap.
    if (message.size() < 2 * MAC_LEN) return false;
    const std::size_t mac1_at = message.size() - 2 * MAC_LEN;
    const Mac mac1 = blake2s_mac(mac1_key, message.first(mac1_at));
    return equal_ct(mac1, message.subspan(mac1_at, MAC_LEN));
}

bool mac2_valid(Bytes message, const Mac& cookie) {
    if (message.size() < 2 * MAC_LEN) return false;
    // Like write_macs, this covers mac1 too; a 92-byte response is checked over bytes 0 to 75.
    const std::size_t mac2_at = message.size() - MAC_LEN;
    const Mac mac2 = blake2s_mac(cookie, message.first(mac2_at));
    return equal_ct(mac2, message.subspan(mac2_at, MAC_LEN));
}

}  // namespace vespra::vpn::wireguard

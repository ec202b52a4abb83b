#!/usr/bin/env python3
"""Reference derivation of a WireGuard handshake from the protocol
description, written apart from the C++ engine. It prints the expected
messages and transport keys that test_vpn_engine.cpp checks against.
Needs python3-cryptography; the tests themselves do not run it."""
import hashlib
import hmac
import struct

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization


def h(*parts):
    return hashlib.blake2s(b"".join(parts)).digest()


def mac(key, data):
    return hashlib.blake2s(data, key=key, digest_size=16).digest()


def hm(key, data):
    return hmac.new(key, data, hashlib.blake2s).digest()


def kdf(ck, inp, n):
    t0 = hm(ck, inp)
    out, prev = [], b""
    for i in range(1, n + 1):
        prev = hm(t0, prev + bytes([i]))
        out.append(prev)
    return out


def pub(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def dh(priv, public):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(public))


def aead(key, counter, pt, ad):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + struct.pack("<Q", counter), pt, ad)


def key(start):
    return bytes((start + i) & 0xFF for i in range(32))


s_i, s_r, e_i, e_r = key(1), key(33), key(65), key(97)
psk = key(129)
S_i, S_r = pub(s_i), pub(s_r)
idx_i, idx_r = 0x11223344, 0x55667788
timestamp = struct.pack(">QI", 0x400000000000000A + 1700000000, 123456789)

ck = h(b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")
hh = h(ck, b"WireGuard v1 zx2c4 Jason@zx2c4.com")
hh = h(hh, S_r)
E_i = pub(e_i)
(ck,) = kdf(ck, E_i, 1)
hh = h(hh, E_i)
ck, k = kdf(ck, dh(e_i, S_r), 2)
enc_static = aead(k, 0, S_i, hh)
hh = h(hh, enc_static)
ck, k = kdf(ck, dh(s_i, S_r), 2)
enc_ts = aead(k, 0, timestamp, hh)
hh = h(hh, enc_ts)
init = bytes([1, 0, 0, 0]) + struct.pack("<I", idx_i) + E_i + enc_static + enc_ts
init += mac(h(b"mac1----", S_r), init) + b"\0" * 16
print("initiation", init.hex())

E_r = pub(e_r)
(ck,) = kdf(ck, E_r, 1)
hh = h(hh, E_r)
(ck,) = kdf(ck, dh(e_r, E_i), 1)
(ck,) = kdf(ck, dh(e_r, S_i), 1)
ck, tau, k = kdf(ck, psk, 3)
hh = h(hh, tau)
enc_nothing = aead(k, 0, b"", hh)
resp = bytes([2, 0, 0, 0]) + struct.pack("<II", idx_r, idx_i) + E_r + enc_nothing
resp += mac(h(b"mac1----", S_i), resp) + b"\0" * 16
print("response", resp.hex())
t_i_to_r, t_r_to_i = kdf(ck, b"", 2)
print("key_i_to_r", t_i_to_r.hex())
print("key_r_to_i", t_r_to_i.hex())

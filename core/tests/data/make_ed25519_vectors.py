#!/usr/bin/python3
"""Writes ed25519_vectors.txt: Ed25519 signatures made by PyNaCl, an
implementation independent of ours. One case per line: seed, public key,
message ("-" when empty) and signature, in hex. Run with Debian's python3-nacl."""
import hashlib
import nacl.signing

lines = []
for i, message in enumerate([b"", b"tarnwick", bytes(range(256)), b"x" * 1000]):
    seed = hashlib.sha256(b"fixture seed %d" % i).digest()
    key = nacl.signing.SigningKey(seed)
    sig = key.sign(message).signature
    fields = [seed.hex(), bytes(key.verify_key).hex(), message.hex() or "-", sig.hex()]
    lines.append(" ".join(fields))
with open("ed25519_vectors.txt", "w") as out:
    out.write("\n".join(lines) + "\n")

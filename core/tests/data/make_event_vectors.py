#!/usr/bin/python3
"""Writes event_vectors.txt: signed events made by PyNaCl and hashlib, an
implementation independent of ours. One event per line: the signed event's
JSON text, a tab, its event id (lowercase hex SHA-256 of the signing message).
Run with Debian's python3-nacl."""
import hashlib
import nacl.signing

key = nacl.signing.SigningKey(hashlib.sha256(b"event fixture author").digest())
author = bytes(key.verify_key).hex()

def body(seq, prev, at_ms, kind):
    prev_text = "null" if prev is None else '"%s"' % prev
    return '{"author":"%s","seq":%d,"prev":%s,"at_ms":%d,"kind":%s}' % (
        author, seq, prev_text, at_ms, kind)

kinds = [
    '{"type":"heartbeat"}',
    '{"type":"pass_started","minutes":5}',
    '{"type":"tamper","what":"clock_changed"}',
    '{"type":"decision","request_id":"r1","approved":false}',
]
lines = []
prev = None
for seq, kind in enumerate(kinds, start=1):
    text = body(seq, prev, 1700000000000 - 86400000 * (seq == 3) * 20000, kind)
    message = b"tarnwick/event/v1\x00" + text.encode()
    event_id = hashlib.sha256(message).hexdigest()
    sig = key.sign(message).signature.hex()
    lines.append('{"body":%s,"sig":"%s"}\t%s' % (text, sig, event_id))
    prev = event_id
with open("event_vectors.txt", "w") as out:
    out.write("\n".join(lines) + "\n")

#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_signal into corpus/: frames, each a 2-byte
little-endian length and that many bytes."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def cand(peer, cands=(("127.0.0.1", 5000),), extra=""):
    items = ",".join('{"ip":"%s","port":%d}' % c for c in cands)
    return ('{"action":"candidate","peer_id":"%s","to_peer_id":"b","candidate":{%s'
            '"nat_type":1,"is_client":1,"remote_secretkey":578437695752307201,'
            '"convention_number":19,"candidate_list":[%s]}}' % (peer, extra, items))


def frames(*parts):
    out = b""
    for p in parts:
        b = p.encode() if isinstance(p, str) else p
        out += struct.pack("<H", len(b)) + b
    return out


a, b = cand("a"), cand("b")
big = cand("big", extra='"pad":"%s",' % ("p" * 9000))
SEEDS = {
    "one_object": frames(a),
    "two_in_one_frame": frames(a + "\n" + b),
    "split_in_a_string": frames(a[:30], a[30:]),
    "braces_and_escapes_in_strings": frames(cand('x}y{') + cand('q\\"}') + cand('w\\\\')),
    "overlong_then_valid": frames(big[:4000], big[4000:8000], big[8000:], b),
    "stray_brace": frames("}", a, "{", b),
    "prediction": frames(cand("p", (("192.168.1.2", 4000), ("203.0.113.5", 40000)), '"prediction_port":50000,')),
    "private_only": frames(cand("p", (("10.0.0.1", 1), ("172.20.0.1", 2)))),
}

os.makedirs(os.path.join(HERE, "corpus"), exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(HERE, "corpus", name), "wb") as f:
        f.write(data)

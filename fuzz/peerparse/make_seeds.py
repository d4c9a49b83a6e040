#!/usr/bin/env python3
"""Writes the hand-made seed inputs of fuzz_peerparse into corpus/.

The harness's torrent: one file "fuzz.bin" of 4 * 32768 + 5000 zero bytes in
pieces of 32768 bytes (5 pieces, 9 blocks of up to 16384 bytes)."""
import hashlib
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
PIECE = 32768
SIZE = 4 * 32768 + 5000


def bstr(b):
    return str(len(b)).encode() + b":" + b


def info_hash():
    hashes = b""
    for off in range(0, SIZE, PIECE):
        hashes += hashlib.sha1(bytes(min(PIECE, SIZE - off))).digest()
    info = (b"d" + bstr(b"length") + b"i%de" % SIZE + bstr(b"name") + bstr(b"fuzz.bin") +
            bstr(b"piece length") + b"i%de" % PIECE + bstr(b"pieces") + bstr(hashes) + b"e")
    return hashlib.sha1(info).digest()


def handshake(peer_id=b"-VI0005-0000000000ff", reserved=bytes(8)):
    return b"\x13BitTorrent protocol" + reserved + info_hash() + peer_id


def msg(mid, payload=b""):
    return struct.pack(">IB", len(payload) + 1, mid) + payload


def ints(mid, *values):
    return msg(mid, b"".join(struct.pack(">i", v) for v in values))


def piece(block, length=16384):
    return msg(7, struct.pack(">ii", block // 2, block % 2 * 16384) + bytes(length))


# flags: bit 0 seeding, bit 1 harness handshake, bit 2 peer unchoked,
# bits 3-7 delivery sizes.
SEEDS = {
    "download_raw_handshake": bytes([0x08]) + handshake(reserved=b"\x01" * 8) + msg(5, b"\xf8") + msg(1)
    + piece(0) + piece(1),
    "download_pieces": bytes([0x02 | 0x10]) + msg(5, b"\xf8") + msg(1)
    + piece(8, 5000) + piece(1) + piece(0) + msg(0),
    "download_have_then_choke": bytes([0x02]) + ints(4, 1) + ints(4, 4) + msg(1) + piece(2)
    + piece(3, 100) + msg(0),
    "serve_requests": bytes([0x07]) + msg(2) + ints(6, 0, 0, 16384) + ints(6, 4, 0, 5000)
    + ints(6, 1, 16384, 16384) + ints(8, 4, 0, 5000) + struct.pack(">I", 0) + msg(9, b"\x1a\xe1"),
    "seed_marker": bytes([0x03]) + msg(3) + struct.pack(">I", 0) + struct.pack(">I", 255),
    "download_marker": bytes([0x02 | 0xf8]) + struct.pack(">I", 255) + msg(1) + msg(5, b"\x80"),
    "choked_request": bytes([0x03]) + ints(6, 0, 0, 16384) + ints(6, 2, 0, 16385),
    "bad_lengths": bytes([0x02]) + msg(0, b"x") + msg(4, b"abc") + msg(7, b"1234567"),
    "wrong_hash": bytes([0x00]) + handshake()[:28] + bytes(20) + b"-VI0005-0000000000ff",
}

os.makedirs(HERE, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)

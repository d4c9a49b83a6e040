#!/usr/bin/env python3
"""Writes the hand-made seeds of fuzz_turn into corpus/. Each seed is the
switch byte (bit 0: put the pending request's id in; bit 1: a bound channel)
followed by one datagram as a TURN server would send it."""
import hashlib
import hmac
import os
import struct

TID = b"kestFuzzTurn"
COOKIE = 0x2112A442
KEY = bytes([1]) + bytes(15)
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def attr(kind, value):
    return struct.pack(">HH", kind, len(value)) + value + b"\0" * (-len(value) % 4)


def xaddr(kind, ip, port):
    a = struct.unpack(">I", bytes(ip))[0] ^ COOKIE
    return attr(kind, struct.pack(">BBHI", 0, 1, port ^ (COOKIE >> 16), a))


def message(kind, attrs, integrity=False):
    body = b"".join(attrs)
    head = struct.pack(">HHI", kind, len(body) + (24 if integrity else 0), COOKIE) + TID
    if integrity:
        body += attr(0x0008, hmac.new(KEY, head + body, hashlib.sha1).digest())
    return head + body


seeds = {
    "allocate_401": (1, message(0x0113, [attr(0x0009, b"\0\0\x04\x01Unauthorized"), attr(0x0014, b"kest.lab"),
                                         attr(0x0015, b"0123456789abcdef")])),
    "allocate_ok": (1, message(0x0103, [xaddr(0x0016, [198, 51, 100, 10], 49200),
                                        xaddr(0x0020, [198, 51, 100, 6], 40000),
                                        attr(0x000D, struct.pack(">I", 600))], integrity=True)),
    "refresh_438": (1, message(0x0114, [attr(0x0009, b"\0\0\x04\x26Stale Nonce"), attr(0x0014, b"kest.lab"),
                                        attr(0x0015, b"fedcba9876543210")])),
    "channel_bind_ok": (1, message(0x0109, [], integrity=True)),
    "permission_403": (1, message(0x0118, [attr(0x0009, b"\0\0\x04\x03Forbidden")])),
    "data_indication": (0, message(0x0017, [xaddr(0x0012, [203, 0, 113, 7], 40000), attr(0x0013, b"zel-punch-q")])),
    "channel_data": (2, struct.pack(">HH", 0x4000, 5) + b"hello"),
    "channel_data_cut": (2, struct.pack(">HH", 0x4000, 50) + b"hello"),
}

os.makedirs(here, exist_ok=True)
for name, (switch, datagram) in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(bytes([switch]) + datagram)

#!/usr/bin/env python3
"""Writes the hand-made seeds of fuzz_stun into corpus/ (the coturn_* seeds
are answers captured from coturn in the namespace lab). Each seed is the
switch byte 0x01 (put the expected id in) followed by one datagram."""
import os
import struct

ID = b"kestFuzzStun0123"
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def attr(kind, value):
    return struct.pack(">HH", kind, len(value)) + value + b"\0" * (-len(value) % 4)


def address(family, port, addr, length=8):
    return (b"\0" + bytes([family]) + struct.pack(">H", port) + addr).ljust(length, b"\0")


def message(kind, attrs, length=None):
    body = b"".join(attrs)
    return struct.pack(">HH", kind, len(body) if length is None else length) + ID + body


seeds = {
    "ipv6_mapped": message(0x0101, [attr(0x0001, address(2, 3478, bytes(16), 20))]),
    "mapped_len20": message(0x0101, [attr(0x0001, address(1, 40000, bytes([203, 0, 113, 7]), 20))]),
    "error_response": message(0x0111, [attr(0x0009, b"\0\0\x04\x00Bad Request")]),
    "cut_attribute": message(0x0101, [attr(0x0001, address(1, 1, bytes(4)))[:9]]),
    "unpadded_tail": message(0x0101, [attr(0x0005, address(1, 3479, bytes([198, 51, 100, 11]))),
                                      struct.pack(">HH", 0x8022, 3) + b"abc"]),
}
for name, datagram in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(b"\x01" + datagram)

#!/usr/bin/env python3
"""Writes the hand-made seed inputs of fuzz_kcp_input into corpus/kcp_input/."""
import os
import struct

CH = 0x4B435031
HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "kcp_input")


def seg(cmd, sn=0, una=0, ts=0, frag=0, wnd=128, payload=b"", ch=CH):
    return struct.pack("<IBBHIIII", ch, cmd, frag, wnd, ts, sn, una, len(payload)) + payload


def header(flags=0x07, clock=1000, snd=128, rcv=128, interval=10, tuned=0):
    return struct.pack("<BIBBBB", flags, clock, snd, rcv, interval, tuned)


def dgram(d, op=0):
    return bytes([op]) + struct.pack("<H", len(d)) + d


def step(ms):
    return bytes([3]) + struct.pack("<H", ms)


seeds = {
    "psh_one": header() + dgram(seg(81, payload=b"hello kcp!")) + step(10) + bytes([6, 0]),
    "psh_three_frags": header(flags=0x01)
    + dgram(seg(81, sn=0, frag=2, payload=b"a" * 1376) + seg(81, sn=2, frag=0, payload=b"c" * 248))
    + dgram(seg(81, sn=1, frag=1, payload=b"b" * 1376))
    + bytes([5]) + struct.pack("<H", 3000),
    "send_and_exchange": header() + bytes([4]) + struct.pack("<H", 3000) + step(10)
    + bytes([6, 0x05]) + step(10) + bytes([6, 0]) + step(300) + bytes([6, 0]),
    "ack_probe_wins": header(flags=0x00, clock=0xFFFFFF00) + bytes([4, 10, 0]) + step(100)
    + dgram(seg(82, sn=0, ts=0xFFFFFF00) + seg(83, wnd=0) + seg(84, wnd=0)) + step(7000) + step(7000),
    "foreign_second": header() + dgram(seg(81, payload=b"x") + seg(81, sn=1, ch=7, payload=b"y")),
    "wrap_sn": header(flags=0x13, clock=0xFFFFFFF0) + bytes([4, 0, 16]) + step(10) + bytes([6, 0x20])
    + step(10) + bytes([6, 0]) + step(0xFFFF) + struct.pack("<I", 20000) + bytes([6, 0]),
    "stream_mode": header(flags=0x0B) + bytes([4, 100, 0, 4, 200, 5]) + step(10) + bytes([6, 0]),
    # Tuned ends with a shared budget: a long send exchanged with some
    # datagrams dropped, so that windows, repeats and delayed ACKs run.
    "tuned_budget": header(flags=0x05, tuned=0xFF) + bytes([4, 0, 255]) + step(10) + bytes([6, 0x11])
    + step(10) + bytes([6, 0x02]) + step(40) + bytes([6, 0]) + step(200) + bytes([6, 0]),
}

os.makedirs(HERE, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)

#!/usr/bin/env python3
"""Writes the hand-made seeds of fuzz_datagram into corpus/ (see the script
format at the top of fuzz_datagram.cpp)."""
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def head(flags=0, clock=1000000):
    return bytes([flags]) + struct.pack("<I", clock)


def raw(data, stranger=False):
    return bytes([1 if stranger else 0]) + struct.pack("<H", len(data)) + data


def greet(kind, wrong=False, stranger=False):
    return bytes([2, kind | (4 if wrong else 0) | (8 if stranger else 0)])


def step(ms):
    return bytes([3]) + struct.pack("<H", ms)


def peer_send(n):
    return bytes([4]) + struct.pack("<H", n)


def exchange(mask=0):
    return bytes([5, mask])


def send(n):
    return bytes([6]) + struct.pack("<H", n)


CLOSE = bytes([7])


def transfer(rounds, mask=0, ms=10):
    """Clock steps and exchanges; a mask drops datagrams in every other round."""
    return b"".join(step(ms) + exchange(mask if r % 2 == 0 else 0) for r in range(rounds))


seeds = {
    # punch request, then 4000 bytes both ways over KCP
    "kcp_request_then_data": head() + greet(0) + peer_send(4000) + send(3000) + transfer(6),
    # the reply connects; a lost datagram is resent
    "kcp_reply_lossy": head() + greet(1) + peer_send(6000) + transfer(16, 0x05, 60),
    # wrong key and a heartbeat first, data before the path, then a request
    "kcp_wrong_key_first": head() + greet(0, wrong=True) + greet(3) + raw(b"d" * 30) + greet(0) + peer_send(100)
    + transfer(3),
    # a stranger's data and greetings after the path is up
    "kcp_stranger": head(2) + greet(0) + raw(b"s" * 40, True) + greet(0, stranger=True) + peer_send(2000)
    + transfer(4),
    # close in the middle of a transfer, then more datagrams
    "kcp_close_mid": head() + greet(0) + peer_send(8000) + transfer(2) + CLOSE + transfer(3) + send(10),
    # plain UDP: request, data of 11 and 13 bytes, a heartbeat
    "udp_data": head(1) + greet(0) + raw(b"e" * 11) + raw(b"f" * 13) + greet(3) + raw(b"g" * 1400),
    # clock near the 32-bit wrap
    "kcp_clock_wrap": head(0, 0xfffffff0) + greet(1) + peer_send(3000) + transfer(8),
}

os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)

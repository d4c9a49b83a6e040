#!/usr/bin/env python3
"""COUNT TCP peers that complete the handshake with a node and then send only
keep-alives (one every 30 s), each from its own loopback address; one that
the node closes (or that cannot connect) tries again RECONNECT seconds
later. After HOLD seconds an honest peer connects, says it is interested,
and asks for the first block. Prints how many idle peers held a place, how
many places the node took back, and when the honest peer got its handshake,
its unchoke and its block.

    idle_peers.py PORT INFO_HASH_HEX NODE_PID [COUNT [HOLD [RECONNECT [BLOCK]]]]

COUNT 200, HOLD 65 s, RECONNECT 30 s, BLOCK 16384 bytes by default. Exit 0
when the honest peer got its block within 60 s of connecting.
"""
import os
import selectors
import socket
import struct
import sys
import time

PSTR = b"\x13BitTorrent protocol"


def handshake(info_hash, peer_id):
    return PSTR + bytes(8) + info_hash + peer_id


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return -1


class Idle:
    """One idle peer: connects from 127.1.x.y, handshakes, then keeps alive."""

    def __init__(self, k, port, info_hash):
        self.k, self.port, self.info_hash = k, port, info_hash
        self.sock = None
        self.got = 0           # bytes received on this connection
        self.held = False      # our handshake came back
        self.next_connect = 0.0
        self.last_keepalive = 0.0
        self.connects = 0

    def source(self):
        return f"127.1.{self.k // 250}.{self.k % 250 + 1}"

    def connect(self, sel, now):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.bind((self.source(), 0))
        try:
            s.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        self.sock, self.got, self.held = s, 0, False
        self.connects += 1
        self.sent_handshake = False
        self.last_keepalive = now
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, self)

    def drop(self, sel, now, reconnect):
        sel.unregister(self.sock)
        self.sock.close()
        self.sock = None
        self.next_connect = now + reconnect


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 64
    port, info_hash, pid = int(sys.argv[1]), bytes.fromhex(sys.argv[2]), int(sys.argv[3])
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 200
    hold = float(sys.argv[5]) if len(sys.argv) > 5 else 65.0
    reconnect = float(sys.argv[6]) if len(sys.argv) > 6 else 30.0
    block = int(sys.argv[7]) if len(sys.argv) > 7 else 16384
    sel = selectors.DefaultSelector()
    peers = [Idle(k, port, info_hash) for k in range(count)]
    start = time.monotonic()
    fds_before = fd_count(pid)
    most_held = 0
    closed = 0
    launched = 0
    honest = None
    held_then = 0
    hs_at = unchoke_at = block_at = None
    honest_buf = b""
    honest_state = "none"
    while True:
        now = time.monotonic()
        t = now - start
        # Connect the idle peers 10 ms apart, and again RECONNECT seconds
        # after the node closed one.
        if launched < count and t >= launched * 0.01:
            peers[launched].connect(sel, now)
            launched += 1
        for p in peers[:launched]:
            if p.sock is None and now >= p.next_connect:
                p.connect(sel, now)
            elif p.sock is not None and p.held and now - p.last_keepalive >= 30:
                try:
                    p.sock.send(bytes(4))
                except OSError:
                    pass
                p.last_keepalive = now
        if honest is None and t >= hold:
            held_then = sum(1 for p in peers if p.held and p.sock is not None)
            honest = socket.create_connection(("127.0.0.1", port), timeout=20)
            honest.setblocking(False)
            honest.sendall(handshake(info_hash, b"-LT2080-honesthonest"))
            honest_start = now
            honest_state = "handshake"
            sel.register(honest, selectors.EVENT_READ, None)
        if honest is not None and now - honest_start > 60:
            break
        if block_at is not None or honest_state == "closed by the node":
            break
        for key, mask in sel.select(timeout=0.01):
            p = key.data
            if p is None:
                try:
                    data = honest.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if not data:
                    honest_state = "closed by the node"
                    break
                honest_buf += data
                continue
            if mask & selectors.EVENT_WRITE and not p.sent_handshake:
                try:
                    p.sock.send(handshake(info_hash, b"-XX0000-idle%08d" % p.k))
                    p.sent_handshake = True
                    sel.modify(p.sock, selectors.EVENT_READ, p)
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    closed += p.held
                    p.drop(sel, now, reconnect)
                continue
            try:
                data = p.sock.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data:
                closed += p.held
                p.drop(sel, now, reconnect)
                continue
            p.got += len(data)
            if p.got >= 68:
                p.held = True
        most_held = max(most_held, sum(1 for p in peers if p.held and p.sock is not None))
        # The honest peer's messages: handshake, then length-prefixed ones.
        if honest_state == "handshake" and len(honest_buf) >= 68:
            hs_at = time.monotonic() - honest_start
            honest_buf = honest_buf[68:]
            honest.sendall(struct.pack(">IB", 1, 2))  # interested
            honest_state = "messages"
        while honest_state == "messages" and len(honest_buf) >= 4:
            (n,) = struct.unpack(">I", honest_buf[:4])
            if len(honest_buf) < 4 + n:
                break
            body, honest_buf = honest_buf[4:4 + n], honest_buf[4 + n:]
            if n == 0:
                continue
            if body[0] == 1 and unchoke_at is None:
                unchoke_at = time.monotonic() - honest_start
                honest.sendall(struct.pack(">IBIII", 13, 6, 0, 0, block))
            elif body[0] == 7 and len(body) == 9 + block:
                block_at = time.monotonic() - honest_start
    held_now = sum(1 for p in peers if p.held and p.sock is not None)
    fds_after = fd_count(pid)
    print(f"idle_peers: {count} idle peers from {count} addresses (reconnect after {reconnect:.0f} s), "
          f"{sum(p.connects for p in peers)} connects; at most {most_held} held a place at once, {held_now} at the end; the node closed {closed} "
          f"that held one; node descriptors {fds_before} -> {fds_after}")
    def ms(v):
        return "never" if v is None else f"{v * 1000:.0f} ms"
    print(f"idle_peers: honest peer after {hold:.0f} s ({held_then} idle peers held a place then): "
          f"handshake {ms(hs_at)}, unchoke {ms(unchoke_at)}, block {ms(block_at)} ({honest_state})")
    for p in peers:
        if p.sock is not None:
            p.sock.close()
    if honest is not None:
        honest.close()
    return 0 if block_at is not None else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A TCP peer that asks a seed for blocks while it is choked and reads
nothing, for up to SECONDS: prints when the node dropped it, how many
requests it sent, and the node's RSS before and at its highest.

    choked_flood.py PORT INFO_HASH_HEX NODE_PID [SECONDS]
"""
import socket
import struct
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 64
    port, info_hash, pid = int(sys.argv[1]), bytes.fromhex(sys.argv[2]), int(sys.argv[3])
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 40.0
    before = rss_kib(pid)
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(b"\x13BitTorrent protocol" + bytes(8) + info_hash + b"-XX0001-choked-flood")
    s.setblocking(False)
    request = struct.pack(">IBIII", 13, 6, 0, 0, 16384)
    batch = request * 64
    sent, highest, dropped_after = 0, before, None
    start = time.monotonic()
    next_sample = start
    while time.monotonic() - start < seconds:
        try:
            n = s.send(batch)
            sent += n // len(request)
        except BlockingIOError:
            time.sleep(0.001)
        except OSError:
            dropped_after = time.monotonic() - start
            break
        # A closed connection shows as a readable end of stream.
        try:
            if s.recv(65536, socket.MSG_PEEK) == b"":
                dropped_after = time.monotonic() - start
                break
        except BlockingIOError:
            pass
        except OSError:
            dropped_after = time.monotonic() - start
            break
        if time.monotonic() >= next_sample:
            highest = max(highest, rss_kib(pid))
            next_sample += 0.2
    highest = max(highest, rss_kib(pid))
    s.close()
    if dropped_after is None:
        print(f"choked_flood: NOT dropped after {seconds:.0f} s; {sent} requests; "
              f"RSS {before} KiB -> {highest} KiB at most")
        return 1
    print(f"choked_flood: dropped after {dropped_after:.2f} s and {sent} requests; "
          f"RSS {before} KiB -> {highest} KiB at most (+{(highest - before) / 1024:.1f} MiB)")
    return 0 if highest - before < 16 * 1024 else 1


if __name__ == "__main__":
    sys.exit(main())

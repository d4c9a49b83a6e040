#!/usr/bin/env python3
# A checking peer for lab tests: connects to a node over TCP, takes the
# pieces it advertises (bitfield and haves), fetches every one of them and
# checks each against the SHA-1 of the .torrent. Prints one line:
#   advertised N verified V bad B [pieces that failed]
# Exit 0 when every advertised piece was fetched and hashed right, 1 when a
# piece failed or could not be fetched within the time limit, 2 on bad use.
# Usage: bt_check.py TORRENT HOST:PORT SECONDS
import hashlib
import socket
import struct
import sys
import time

BLOCK = 16384
DEPTH = 16  # requests kept outstanding


def bdecode(data, i=0):
    """The value at i and the offset after it."""
    c = data[i:i + 1]
    if c == b"i":
        end = data.index(b"e", i)
        return int(data[i + 1:end]), end + 1
    if c == b"l":
        i, out = i + 1, []
        while data[i:i + 1] != b"e":
            v, i = bdecode(data, i)
            out.append(v)
        return out, i + 1
    if c == b"d":
        i, out = i + 1, {}
        while data[i:i + 1] != b"e":
            k, i = bdecode(data, i)
            start = i
            v, i = bdecode(data, i)
            out[k] = v
            if k == b"info":
                out[b"__info_span"] = (start, i)
        return out, i + 1
    colon = data.index(b":", i)
    n = int(data[i:colon])
    return data[colon + 1:colon + 1 + n], colon + 1 + n


def read_exact(s, n, deadline):
    buf = b""
    while len(buf) < n:
        s.settimeout(max(0.05, deadline - time.time()))
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise EOFError("connection closed")
        buf += chunk
    return buf


def main():
    if len(sys.argv) != 4:
        print("usage: bt_check.py TORRENT HOST:PORT SECONDS", file=sys.stderr)
        return 2
    raw = open(sys.argv[1], "rb").read()
    meta, _ = bdecode(raw)
    start, end = meta[b"__info_span"]
    info_hash = hashlib.sha1(raw[start:end]).digest()
    info = meta[b"info"]
    piece_len, hashes = info[b"piece length"], info[b"pieces"]
    total = info.get(b"length") or sum(f[b"length"] for f in info[b"files"])
    count = len(hashes) // 20
    host, port = sys.argv[2].rsplit(":", 1)
    deadline = time.time() + float(sys.argv[3])

    def size_of(p):
        return min(piece_len, total - p * piece_len)

    s = socket.create_connection((host, int(port)), timeout=5)
    s.sendall(b"\x13BitTorrent protocol" + b"\0" * 8 + info_hash + b"-CK0001-checkerpeer1")
    read_exact(s, 68, deadline)
    s.sendall(struct.pack(">IB", 1, 2))  # interested

    advertised, unchoked, seen_bitfield = set(), False, False
    wanted, outstanding, pieces, received = [], 0, {}, {}
    quiet_since = time.time()
    try:
        while time.time() < deadline:
            # Requests go out once the node unchokes and has said what it has
            # (its bitfield, and a moment for haves).
            if unchoked and seen_bitfield and not wanted and not pieces and time.time() - quiet_since > 0.5:
                for p in sorted(advertised):
                    pieces[p], received[p] = bytearray(size_of(p)), 0
                    wanted += [(p, b, min(BLOCK, size_of(p) - b)) for b in range(0, size_of(p), BLOCK)]
                if not wanted:
                    break
            while unchoked and wanted and outstanding < DEPTH:
                p, b, n = wanted.pop(0)
                s.sendall(struct.pack(">IBIII", 13, 6, p, b, n))
                outstanding += 1
            # A short wait for the next message, so that requests go out
            # even when the node says nothing more.
            s.settimeout(0.2)
            try:
                head = s.recv(1, socket.MSG_PEEK)
            except socket.timeout:
                continue
            if not head:
                raise EOFError("connection closed")
            (length,) = struct.unpack(">I", read_exact(s, 4, deadline))
            if length == 0:
                continue
            body = read_exact(s, length, deadline)
            kind = body[0]
            if kind == 0:
                unchoked = False
            elif kind == 1:
                unchoked = True
            elif kind == 4:
                advertised.add(struct.unpack(">I", body[1:5])[0])
                quiet_since = time.time()
            elif kind == 5:
                for p in range(count):
                    if body[1 + p // 8] & (0x80 >> (p % 8)):
                        advertised.add(p)
                seen_bitfield, quiet_since = True, time.time()
            elif kind == 7:
                p, b = struct.unpack(">II", body[1:9])
                data = body[9:]
                if p in pieces:
                    pieces[p][b:b + len(data)] = data
                    received[p] += len(data)
                    outstanding -= 1
                if pieces and all(received[q] >= size_of(q) for q in pieces):
                    break
    except (EOFError, OSError) as e:
        print("checker: %s" % e, file=sys.stderr)
    bad = [p for p in sorted(advertised)
           if p not in pieces or received[p] < size_of(p)
           or hashlib.sha1(bytes(pieces[p])).digest() != hashes[20 * p:20 * p + 20]]
    print("advertised %d verified %d bad %d %s" % (len(advertised), len(advertised) - len(bad), len(bad), bad))
    return 0 if not bad and seen_bitfield else 1


if __name__ == "__main__":
    sys.exit(main())

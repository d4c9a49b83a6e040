#!/usr/bin/env python3
"""TCP counterpart of zelcat for the goodput comparison.
  tcp_pipe.py recv PORT      accepts one connection, reads to its end and
                             prints "received: N bytes in T ms" (first byte to
                             end, as zelcat counts) on standard error
  tcp_pipe.py send HOST PORT FILE [CONGESTION]
                             sends FILE over one connection (CONGESTION:
                             the congestion control, e.g. cubic or bbr)
"""
import socket
import sys
import time


def recv(port):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("0.0.0.0", port))
    srv.listen(1)
    srv.settimeout(300)
    conn, _ = srv.accept()
    conn.settimeout(300)
    total = 0
    first = None
    while True:
        data = conn.recv(65536)
        if not data:
            break
        if first is None:
            first = time.monotonic()
        total += len(data)
    took = (time.monotonic() - first) * 1000 if first else 0
    print("received: %d bytes in %d ms" % (total, took), file=sys.stderr)


def send(host, port, path, congestion=None):
    deadline = time.monotonic() + 30
    while True:
        try:
            conn = socket.socket()
            if congestion:
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, congestion.encode())
            conn.settimeout(10)
            conn.connect((host, port))
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
    conn.settimeout(300)
    with open(path, "rb") as f:
        while True:
            chunk = f.read(65536)
            if not chunk:
                break
            conn.sendall(chunk)
    conn.shutdown(socket.SHUT_WR)
    conn.recv(1)  # the receiver's close
    conn.close()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "recv":
        recv(int(sys.argv[2]))
    elif len(sys.argv) in (5, 6) and sys.argv[1] == "send":
        send(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5] if len(sys.argv) == 6 else None)
    else:
        sys.exit(__doc__)

#!/usr/bin/python3
"""Stamps one kestd task's progress for the swarm benchmark, at the same
resolution as lt_swarm.py: asks the node's command port (UDP, in the
node's own namespace) for the task's "stat" every PERIOD_MS (default 10) ms.

  kest_probe.py HASH SECONDS [PORT] [PERIOD_MS]

Prints "first EPOCH" when the task's downloaded bytes first exceed 0 and
"complete EPOCH" when its progress reaches 100 % (wall-clock seconds), then
exits 0; exits 1 when SECONDS pass first.
"""
import json
import socket
import sys
import time


def ask(sock, port, hash_text):
    """The task's (downloaded, progress), or None without a usable reply."""
    sock.sendto(json.dumps({"q": "stat", "h": hash_text}).encode(), ("127.0.0.1", port))
    try:
        data, _ = sock.recvfrom(65536)
        reply = json.loads(data)
    except (socket.timeout, ValueError):
        return None
    tasks = reply.get("tasks") if isinstance(reply, dict) else None
    if not isinstance(tasks, list):
        return None
    for t in tasks:
        if isinstance(t, dict) and t.get("h") == hash_text:
            try:
                return int(t.get("downloaded", 0)), float(t.get("progress", 0))
            except (TypeError, ValueError):
                return None
    return None


def main(argv):
    if len(argv) not in (3, 4, 5):
        print(__doc__, file=sys.stderr)
        return 64
    hash_text, seconds = argv[1].lower(), float(argv[2])
    port = int(argv[3]) if len(argv) >= 4 else 9099
    period = int(argv[4]) / 1000.0 if len(argv) == 5 else 0.01
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(0.5)
    deadline = time.time() + seconds
    first = None
    due = time.time()
    while time.time() < deadline:
        st = ask(sock, port, hash_text)
        if st is not None:
            downloaded, progress = st
            if first is None and downloaded > 0:
                first = time.time()
                print("first %.3f" % first, flush=True)
            if progress >= 100.0:
                now = time.time()
                if first is None:
                    print("first %.3f" % now, flush=True)
                print("complete %.3f" % now, flush=True)
                return 0
        due += period
        wait = due - time.time()
        if wait > 0:
            time.sleep(wait)
        else:
            due = time.time()
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

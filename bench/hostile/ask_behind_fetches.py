#!/usr/bin/env python3
"""How long "ask" waits behind "down -H" requests whose .torrent must come
from an API service that never answers (a socket that accepts nothing and
says nothing). Starts KESTD on loopback with its own HOME, folder and
command port; each round sends DOWNS "down -H" with new hashes, then "ask",
and times the ask's reply. Prints the median and the slowest.

    ask_behind_fetches.py KESTD [ROUNDS [DOWNS]]

ROUNDS 20, DOWNS 3 by default. Exit 0 when every ask was answered within 2 s.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 64
    kestd = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    downs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = tempfile.mkdtemp(prefix="ask-behind-")
    silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    silent.bind(("127.0.0.1", 0))
    silent.listen(64)
    api_port = silent.getsockname()[1]
    command_port = free_port(socket.SOCK_DGRAM)
    env = dict(os.environ, HOME=work, KEST_COMMAND_PORT=str(command_port), KEST_MAC="02:00:00:00:00:42",
               KEST_API_HOST=f"127.0.0.1:{api_port}")
    node = subprocess.Popen([kestd, "-e", "-d", work, "-p", str(free_port(socket.SOCK_STREAM))], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ctl = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ctl.settimeout(0.2)
    to = ("127.0.0.1", command_port)
    ask = json.dumps({"q": "ask"}).encode()
    for _ in range(50):  # until the node answers at all
        ctl.sendto(ask, to)
        try:
            ctl.recv(4096)
            break
        except socket.timeout:
            pass
    times = []
    n = 0
    for _ in range(rounds):
        for _ in range(downs):
            n += 1
            ctl.sendto(json.dumps({"q": "down", "h": "%040x" % n}).encode(), to)
        start = time.monotonic()
        ctl.sendto(ask, to)
        ctl.settimeout(10)
        while True:  # replies to earlier "down"s (a full queue) may come first
            try:
                reply = ctl.recv(4096)
            except socket.timeout:
                times.append(float("inf"))
                break
            if b"Undiscovered task nothing" in reply:
                times.append(time.monotonic() - start)
                break
    node.send_signal(signal.SIGINT)
    stopped = time.monotonic()
    try:
        status = node.wait(30)
    except subprocess.TimeoutExpired:
        node.kill()
        status = "killed after 30 s"
    stop_s = time.monotonic() - stopped
    silent.close()
    shutil.rmtree(work, ignore_errors=True)
    times.sort()
    print(f"ask_behind_fetches: {rounds} rounds of {downs} \"down -H\" then \"ask\": ask answered in "
          f"{times[len(times) // 2] * 1000:.2f} ms (median), {times[-1] * 1000:.2f} ms at most; "
          f"SIGINT with fetches waiting: exit {status} after {stop_s:.2f} s")
    return 0 if times[-1] < 2 else 1


if __name__ == "__main__":
    sys.exit(main())

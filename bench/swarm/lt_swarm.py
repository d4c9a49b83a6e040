#!/usr/bin/python3
"""A libtorrent node of the swarm benchmark, over TCP only, in one network
namespace of the lab: seeds a torrent, or downloads it from the given peers
and then keeps seeding it to them.

  lt_swarm.py seed TORRENT SAVE_DIR LISTEN_IP:PORT SECONDS
  lt_swarm.py get  TORRENT SAVE_DIR LISTEN_IP:PORT SECONDS PEER_IP:PORT...

"seed" prints "listening" once its data is checked. "get" prints
"added EPOCH" once the torrent is added (its admission), connects to every
peer (again every 2 s while it has fewer peers than given), prints
"first EPOCH" when the first payload arrives and "complete EPOCH" once every
piece is held and checked (wall-clock seconds), and then seeds. Both run
until killed or SECONDS pass; "get" exits 1 when it did not complete.
Stopped by SIGTERM, either prints "uploaded UP DOWN" (payload bytes).
The status is read every SWARM_PROBE_MS (environment, default 10) ms.
No DHT, no local discovery, no port mapping, no uTP, no tracker.
"""
import os
import signal
import sys
import time

try:
    import libtorrent as lt
except ImportError:
    print("SKIPPED: python3-libtorrent is not installed", flush=True)
    sys.exit(77)


def session(listen):
    return lt.session({
        "listen_interfaces": listen,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_incoming_utp": False,
        "enable_outgoing_utp": False,
        "allow_multiple_connections_per_ip": True,
        "alert_mask": 0,
    })


def add(ses, torrent, save, seed):
    p = lt.add_torrent_params()
    p.ti = lt.torrent_info(torrent)
    p.save_path = save
    p.flags &= ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
    if seed:
        p.flags |= lt.torrent_flags.seed_mode
    return ses.add_torrent(p)


class Stopped(Exception):
    pass


def stop(signum, frame):
    raise Stopped()


def addr(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def main(argv):
    if len(argv) < 6 or argv[1] not in ("seed", "get"):
        print(__doc__, file=sys.stderr)
        return 64
    mode, torrent, save, listen, seconds = argv[1], argv[2], argv[3], argv[4], float(argv[5])
    peers = [addr(p) for p in argv[6:]]
    ses = session(listen)
    h = add(ses, torrent, save, mode == "seed")
    if mode == "get":
        print("added %.3f" % time.time(), flush=True)
    deadline = time.time() + seconds
    period = int(os.environ.get("SWARM_PROBE_MS", "10")) / 1000.0
    signal.signal(signal.SIGTERM, stop)
    try:
        return run(h, mode, peers, deadline, period)
    except Stopped:
        st = h.status()
        print("uploaded %d %d" % (st.total_payload_upload, st.total_payload_download), flush=True)
        return 0


def run(h, mode, peers, deadline, period):
    if mode == "seed":
        while not h.status().is_seeding and time.time() < deadline:
            time.sleep(0.05)
        print("listening", flush=True)
    first = complete = None
    last_connect = 0.0
    while time.time() < deadline:
        st = h.status()
        if first is None and st.total_payload_download > 0:
            first = time.time()
            print("first %.3f" % first, flush=True)
        if complete is None and mode == "get" and st.is_seeding:
            complete = time.time()
            print("complete %.3f" % complete, flush=True)
        if st.num_peers < len(peers) and time.time() - last_connect > 2:
            for p in peers:
                h.connect_peer(p)
            last_connect = time.time()
        time.sleep(period)
    return 0 if mode == "seed" or complete is not None else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

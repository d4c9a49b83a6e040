#!/usr/bin/python3
"""A libtorrent peer on loopback for the interoperability tests and the
benchmark: seeds a torrent or downloads it from one given address.

  lt_peer.py seed TORRENT SAVE_DIR PORT [SECONDS]
  lt_peer.py get  TORRENT SAVE_DIR HOST:PORT [SECONDS] [LISTEN_PORT]

"seed" prints "listening PORT" once its data is checked and seeds until it is
killed or SECONDS pass. "get" connects to HOST:PORT (again every 2 s while it
has no peer), prints "complete SECONDS FIRST" (FIRST: seconds until the first
data arrived) and exits 0 once every piece is held and checked, or exits 1
after SECONDS. Exit status 77 when libtorrent cannot
be imported. Nothing but loopback is used: no DHT, no local discovery, no
port mapping, no tracker.
"""
import sys
import time

try:
    import libtorrent as lt
except ImportError:
    print("SKIPPED: python3-libtorrent is not installed", flush=True)
    sys.exit(77)


def session(port):
    s = lt.session({
        "listen_interfaces": "127.0.0.1:%d" % port,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_incoming_utp": False,
        "enable_outgoing_utp": False,
        "allow_multiple_connections_per_ip": True,
        "alert_mask": 0,
    })
    return s


def add(ses, torrent, save, seed):
    p = lt.add_torrent_params()
    p.ti = lt.torrent_info(torrent)
    p.save_path = save
    p.flags &= ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
    if seed:
        p.flags |= lt.torrent_flags.seed_mode
    return ses.add_torrent(p)


def seed(torrent, save, port, seconds):
    ses = session(port)
    h = add(ses, torrent, save, True)
    deadline = time.time() + seconds
    while not h.status().is_seeding and time.time() < deadline:
        time.sleep(0.05)
    print("listening %d" % ses.listen_port(), flush=True)
    while time.time() < deadline:
        time.sleep(0.5)
    return 0


def get(torrent, save, target, seconds, listen):
    host, port = target.rsplit(":", 1)
    ses = session(listen)
    h = add(ses, torrent, save, False)
    start = time.time()
    last_connect = 0.0
    first = None
    while time.time() - start < seconds:
        st = h.status()
        if first is None and st.total_payload_download > 0:
            first = time.time() - start
        if st.is_seeding:
            print("complete %.3f %.3f" % (time.time() - start, first or 0), flush=True)
            return 0
        if st.num_peers == 0 and time.time() - last_connect > 2:
            h.connect_peer((host, int(port)))
            last_connect = time.time()
        time.sleep(0.005)
    st = h.status()
    print("timeout: progress %.3f, peers %d" % (st.progress, st.num_peers), flush=True)
    return 1


def main(argv):
    if len(argv) < 5 or argv[1] not in ("seed", "get"):
        print(__doc__, file=sys.stderr)
        return 64
    seconds = float(argv[5]) if len(argv) > 5 else 60
    if argv[1] == "seed":
        return seed(argv[2], argv[3], int(argv[4]), seconds)
    listen = int(argv[6]) if len(argv) > 6 else 0
    return get(argv[2], argv[3], argv[4], seconds, listen)


if __name__ == "__main__":
    sys.exit(main(sys.argv))

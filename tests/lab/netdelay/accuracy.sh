#!/usr/bin/env bash
# Benchmark of the lab's delay emulator (needs root): UDP datagrams of SIZE
# bytes (default 1200) from a cone host through its router, held there MS ms
# (default 10), to a public host, at each rate of RATES packets/s (default
# "1000 4000 10000 20000 40000"), SECONDS each (default 3). Prints, per rate,
# what arrived and the emulator's own account (packets, drops, lateness mean,
# p99 and maximum: how late past its due time each packet went out).
#   tests/lab/netdelay/accuracy.sh [NETDELAY] [MS] [RATES] [SECONDS] [SIZE]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../netlab.sh"
export NETLAB_NETDELAY=${1:-$(_netlab_netdelay)}
ms=${2:-10}
rates=${3:-"1000 4000 10000 20000 40000"}
secs=${4:-3}
size=${5:-1200}
[ -x "$NETLAB_NETDELAY" ] || { echo "SKIPPED: no emulator at $NETLAB_NETDELAY"; exit 77; }
netlab_test_init netdelay >&2
netlab_up --signal /dev/null/none a:cone b:public >/dev/null 2>&1 || exit $?
dst=$(netlab_addr b)

# Paced sender (a burst each millisecond) and counting receiver, both bounded
# in time.
send_py='
import socket, sys, time
dst, rate, secs, size = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
payload = b"x" * size
sent, start = 0, time.monotonic()
while True:
    t = time.monotonic() - start
    if t >= secs:
        break
    due = int(t * rate) + 1
    while sent < due:
        s.sendto(payload, (dst, 9000))
        sent += 1
    time.sleep(0.001)
print(sent)
'
recv_py='
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
s.bind((sys.argv[1], 9000))
s.settimeout(1.0)
n, end = 0, time.monotonic() + float(sys.argv[2])
print("ready", flush=True)
while time.monotonic() < end:
    try:
        s.recv(65536)
        n += 1
    except socket.timeout:
        if n:
            break
print(n, flush=True)
'
printf '%-8s %-10s %-10s %s\n' "pkt/s" sent received emulator
for rate in $rates; do
  netlab_delay a "$ms" >&2 || exit 1
  netlab_exec b python3 -c "$recv_py" "$dst" $((secs + 10)) >"$NETLAB_STATE/recv.out" &
  rpid=$!
  for t in $(seq 50); do grep -q ready "$NETLAB_STATE/recv.out" && break; sleep 0.1; done
  sent=$(netlab_exec a python3 -c "$send_py" "$dst" "$rate" "$secs" "$size")
  wait "$rpid"
  got=$(tail -n 1 "$NETLAB_STATE/recv.out")
  acc=$(netlab_delay a 0)
  printf '%-8s %-10s %-10s %s\n' "$rate" "$sent" "$got" "$(sed 's/^netdelay: queue [0-9]* //' <<<"$acc")"
done

#!/bin/sh
# libtorrent downloading a 256 MiB torrent over loopback TCP from a seeding
# kestd, against libtorrent downloading it from a libtorrent seed, in one
# run, turn about; prints each download's whole time and its transfer time
# (from the first data to the last piece), the medians and the ratios
# (libtorrent seed time / kestd seed time: 1.0 means as fast). The whole
# time includes the start: kestd answers a new peer's handshake at its next
# peer pulse (once a second) and unchokes it at its next choking pass
# (every 2 s).
#   bench/tcp/compare.sh [BUILD_DIR] [RUNS]     (defaults: build, 3)
# kestd always binds TCP 9090 too, so on a shared machine run it in a network
# namespace of its own (unshare -n, loopback up). Needs /usr/bin/python3 with
# libtorrent (Debian python3-libtorrent) and mktorrent.
set -eu

build=${1:-build}
runs=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
lt_peer="$here/../../tests/interop/lt_peer.py"
kestd=$build/daemon/kestd
[ -x "$kestd" ] || { echo "missing $kestd: build first" >&2; exit 1; }
/usr/bin/python3 -c 'import libtorrent' 2>/dev/null || { echo "python3-libtorrent is needed" >&2; exit 1; }
command -v mktorrent >/dev/null || { echo "mktorrent is needed" >&2; exit 1; }

work=$(mktemp -d /tmp/kest-tcp-bench.XXXXXX)
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    for p in $pids; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -p "$work/seed" "$work/home"
head -c 268435456 /dev/urandom >"$work/seed/data.bin"
# 256 KiB pieces, 16 KiB blocks; the announce URL leads nowhere, peers are given directly.
mktorrent -l 18 -a http://tracker.example:6969/announce -o "$work/t.torrent" "$work/seed/data.bin" >/dev/null

kest_port=7301
lt_port=7302
HOME="$work/home" KEST_COMMAND_PORT=7303 "$kestd" -e -u -1 -d "$work/seed" -p $kest_port "$work/t.torrent" \
    >"$work/kestd.out" 2>&1 &
pids="$pids $!"
/usr/bin/python3 "$lt_peer" seed "$work/t.torrent" "$work/seed" $lt_port 3600 >"$work/lt-seed.out" 2>&1 &
pids="$pids $!"
i=0
until grep -q Seeding "$work/kestd.out" && grep -q listening "$work/lt-seed.out"; do
    i=$((i + 1))
    [ $i -lt 600 ] || { echo "seeds did not come up" >&2; exit 1; }
    sleep 0.1
done

# One download into a fresh folder; prints its whole and transfer seconds
# as "WHOLE/TRANSFER".
fetch() {
    rm -rf "$work/get"
    mkdir -p "$work/get"
    /usr/bin/python3 "$lt_peer" get "$work/t.torrent" "$work/get" "127.0.0.1:$1" 600 |
        awk '/^complete / { printf "%.3f/%.3f", $2, $2 - $3 }'
    cmp -s "$work/get/data.bin" "$work/seed/data.bin" || { echo "download differs" >&2; exit 1; }
}
median() { tr ' ' '\n' | grep . | sort -n | sed -n "$(( (runs + 1) / 2 ))p"; }

kest_times=""
lt_times=""
n=0
while [ $n -lt $runs ]; do
    kest_times="$kest_times $(fetch $kest_port)"
    lt_times="$lt_times $(fetch $lt_port)"
    n=$((n + 1))
done
whole() { tr ' ' '\n' | grep . | cut -d/ -f1 | median; }
transfer() { tr ' ' '\n' | grep . | cut -d/ -f2 | median; }
kw=$(echo $kest_times | whole)
kt=$(echo $kest_times | transfer)
lw=$(echo $lt_times | whole)
lt=$(echo $lt_times | transfer)

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores"
echo "date:    $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "data:    256 MiB, 256 KiB pieces, loopback TCP, median of $runs runs each, turn about"
echo "runs (whole/transfer seconds): kestd seed$kest_times; libtorrent seed$lt_times"
printf '%-16s %10s %10s\n' "seed" "whole" "transfer"
printf '%-16s %9.3fs %9.3fs\n' "kestd" "$kw" "$kt" "libtorrent" "$lw" "$lt"
awk -v a="$lw" -v b="$kw" -v c="$lt" -v d="$kt" \
    'BEGIN { printf "%-16s %9.2fx %9.2fx  (libtorrent seed time / kestd seed time)\n", "ratio", a / b, c / d }'

#!/usr/bin/env bash
# Memory and idle CPU of a seeding kestd, in the namespace lab (needs root):
# one node on a public host seeds 3 torrents (the most a node runs at once);
# 3 nodes behind cone NATs fetch all 3 through the connection library, so the
# seed holds 3 peers per torrent. The seed's link is held to RATE (default
# 8mbit) so that the transfer lasts. Its RSS and USS (Private_Clean +
# Private_Dirty, /proc/PID/smaps_rollup) are read three times: seeding
# alone, while it serves 3 peers on each torrent, and once every download
# is complete; with the mappings that hold most private memory. Then its CPU
# time over SECONDS (default 60) of idle seeding. The node runs with the
# real supervision period (1 s).
# PROFILE (default: default) is every node's KEST_TRANSPORT.
#   bench/swarm/memory.sh [BUILD_DIR] [SECONDS] [MIB_PER_TORRENT] [RATE] [PROFILE]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
idle=${2:-60}
mib=${3:-8}
rate=${4:-8mbit}
profile=${5:-default}
SWARM_PASS_MS=1000
. "$root/tests/lab/netlab.sh"
. "$root/tests/lab/swarmlab.sh"
SWARM_NODE_ENV=(KEST_TRANSPORT="$profile")
echo "profile: $profile"
swarm_test_start memory "$build/daemon/kestd" "$build/tools/kestctl/kestctl" "$build/lab/signal/kest-signal" \
  "$build/lab/tracker/kest-tracker" "$build/lab/api/kest-api" seed:public l1:cone l2:cone l3:cone

leechers=(l1 l2 l3)
netlab_rate seed "$rate"

memory() {  # pid title
  echo "== $2"
  echo "threads: $(ls /proc/"$1"/task | wc -l), open descriptors: $(ls /proc/"$1"/fd | wc -l)"
  awk '/^Rss:/ { r = $2 } /^Pss:/ { p = $2 } /^Private_(Clean|Dirty):/ { u += $2 }
       END { printf "RSS %.2f MiB, PSS %.2f MiB, USS %.2f MiB\n", r / 1024, p / 1024, u / 1024 }' "/proc/$1/smaps_rollup"
  /usr/bin/python3 - "/proc/$1/smaps" <<'PY'
import re, sys
maps, cur = [], None
for line in open(sys.argv[1]):
    m = re.match(r"([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)", line)
    if m:
        cur = {"name": m.group(3) or "[anonymous]", "size": (int(m.group(2), 16) - int(m.group(1), 16)) // 1024, "priv": 0}
        maps.append(cur)
    elif line.startswith(("Private_Clean:", "Private_Dirty:")):
        cur["priv"] += int(line.split()[1])
by_name = {}
for m in maps:
    by_name[m["name"]] = by_name.get(m["name"], 0) + m["priv"]
print("private KiB by mapping: " + ", ".join("%s %d" % (n.rsplit("/", 1)[-1], k)
      for n, k in sorted(by_name.items(), key=lambda x: -x[1])[:8] if k))
anon = sorted((m for m in maps if m["name"] == "[anonymous]" and m["priv"]), key=lambda m: -m["priv"])
print("largest anonymous mappings (private/mapped KiB): " + ", ".join("%d/%d" % (m["priv"], m["size"]) for m in anon[:6]))
PY
}
hashes=() names=() datas=()
for n in 1 2 3; do
  swarm_torrent "mem$n.bin" "$mib" 18 || exit 1
  hashes+=("$SWARM_HASH") names+=("$SWARM_NAME") datas+=("$SWARM_DATA")
done
seed_dir="$NETLAB_STATE/nodes/seed/data"
mkdir -p "$seed_dir"
for n in 0 1 2; do cp "${datas[$n]}" "$seed_dir/${names[$n]}"; done
_swarm_start seed "$NETLAB_STATE/api/mem1.bin.torrent" "$NETLAB_STATE/api/mem2.bin.torrent" \
  "$NETLAB_STATE/api/mem3.bin.torrent" || { swarm_dump seed; exit 1; }
for n in 0 1 2; do
  SWARM_HASH=${hashes[$n]}
  swarm_wait_progress 120 100 seed >/dev/null || { swarm_dump seed; echo "the seed did not check torrent $n"; exit 1; }
done
pid=${SWARM_PID[seed]}
sleep 3
memory "$pid" "seeding 3 torrents, no peers"
for h in "${leechers[@]}"; do
  swarm_node "$h" || exit 1
  for n in 0 1 2; do SWARM_HASH=${hashes[$n]}; swarm_down "$h" || exit 1; done
done
# Serving: the seed's last three progress lines (one per torrent) each name 3 peers.
peers_each() {
  tr '\r' '\n' <"$NETLAB_STATE/nodes/seed/err.log" | grep '^Seeding' | tail -n 3 |
    awk '{ for (i = 1; i <= NF; i++) if ($i == "of") n[NR] = $(i + 1) } END { print n[1] + 0, n[2] + 0, n[3] + 0 }'
}
served=0
for ((t = 0; t < 600; t++)); do
  [ "$(peers_each)" = "3 3 3" ] && { served=1; break; }
  sleep 0.5
done
if [ $served = 1 ]; then
  memory "$pid" "serving 3 torrents to 3 peers each"
else
  echo "the seed never held 3 peers on every torrent at once (last: $(peers_each))"
fi
for n in 0 1 2; do
  SWARM_HASH=${hashes[$n]}
  swarm_wait_progress 900 100 "${leechers[@]}" >/dev/null || { swarm_dump seed "${leechers[@]}"; echo "torrent $n incomplete"; exit 1; }
done
sleep 5
echo "peers per torrent once complete: $(peers_each)"
memory "$pid" "idle seeding after every download completed"

tck=$(getconf CLK_TCK)
t0=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
sleep "$idle"
t1=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
awk -v d=$((t1 - t0)) -v hz="$tck" -v s="$idle" \
  'BEGIN { printf "idle CPU over %d s: %d ticks (%.2f s) = %.2f %% of one core\n", s, d, d / hz, 100 * d / hz / s }'
echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores; $(date -u '+%Y-%m-%d %H:%M UTC')"

# What the heap holds: glibc's per-arena figures (in use against held from
# the system, printed to the node's standard error), then the USS once free
# memory has been given back (malloc_trim), when gdb is at hand.
if command -v gdb >/dev/null; then
  mark=$(wc -l <"$NETLAB_STATE/nodes/seed/err.log")
  gdb -p "$pid" -batch -ex 'call (void) malloc_stats()' -ex 'call (int) malloc_trim(0)' >/dev/null 2>&1
  sleep 0.5
  echo "glibc arenas (malloc_stats):"
  tail -n +"$((mark + 1))" "$NETLAB_STATE/nodes/seed/err.log" | tr '\r' '\n' | grep -E '^(Arena|system bytes|in use bytes|Total)' |
    paste -sd' ' | sed 's/Arena/\nArena/g; s/Total/\nTotal/' | grep .
  memory "$pid" "idle seeding after malloc_trim(0)"
fi

#!/usr/bin/env bash
# Memory and idle CPU of a seeding kestd, in the namespace lab (needs root):
# one node on a public host seeds 3 torrents (the most a node runs at once);
# 3 nodes behind cone NATs fetch all 3 through the connection library, so the
# seed holds 3 peers per torrent. Once every download is complete the seed's
# RSS and USS (Private_Clean + Private_Dirty, /proc/PID/smaps_rollup) are
# read, with the mappings that hold most private memory, and then its CPU
# time over SECONDS (default 60) of idle seeding, connections open.
#   bench/swarm/memory.sh [BUILD_DIR] [SECONDS] [MIB_PER_TORRENT]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
idle=${2:-60}
mib=${3:-8}
. "$root/tests/lab/netlab.sh"
. "$root/tests/lab/swarmlab.sh"
swarm_test_start memory "$build/daemon/kestd" "$build/tools/kestctl/kestctl" "$build/lab/signal/kest-signal" \
  "$build/lab/tracker/kest-tracker" "$build/lab/api/kest-api" seed:public l1:cone l2:cone l3:cone

leechers=(l1 l2 l3)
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
for h in "${leechers[@]}"; do
  swarm_node "$h" || exit 1
  for n in 0 1 2; do SWARM_HASH=${hashes[$n]}; swarm_down "$h" || exit 1; done
done
for n in 0 1 2; do
  SWARM_HASH=${hashes[$n]}
  swarm_wait_progress 600 100 "${leechers[@]}" >/dev/null || { swarm_dump seed "${leechers[@]}"; echo "torrent $n incomplete"; exit 1; }
done
pid=${SWARM_PID[seed]}
sleep 5
echo "seed's last progress lines (one per torrent):"
tr '\r' '\n' <"$NETLAB_STATE/nodes/seed/err.log" | grep '^Seeding' | tail -n 3
echo "threads: $(ls /proc/"$pid"/task | wc -l), open descriptors: $(ls /proc/"$pid"/fd | wc -l)"
awk '/^(Rss|Pss|Private_Clean|Private_Dirty|Shared_Clean|Shared_Dirty|Anonymous):/ { printf "%-15s %6d KiB\n", $1, $2 }' \
  "/proc/$pid/smaps_rollup"
awk '/^Rss:/ { r = $2 } /^Private_(Clean|Dirty):/ { u += $2 } END { printf "RSS %.2f MiB, USS %.2f MiB\n", r / 1024, u / 1024 }' \
  "/proc/$pid/smaps_rollup"
/usr/bin/python3 - "/proc/$pid/smaps" <<'PY'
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
print("private memory by mapping (KiB, largest first):")
for name, kib in sorted(by_name.items(), key=lambda x: -x[1])[:15]:
    if kib:
        print("%8d  %s" % (kib, name))
anon = sorted((m for m in maps if m["name"] == "[anonymous]" and m["priv"]), key=lambda m: -m["priv"])
print("anonymous mappings with private pages (thread stacks are the 8 MiB ones):")
for m in anon[:12]:
    print("%8d KiB mapped, %6d KiB private" % (m["size"], m["priv"]))
PY

tck=$(getconf CLK_TCK)
t0=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
sleep "$idle"
t1=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
awk -v d=$((t1 - t0)) -v hz="$tck" -v s="$idle" \
  'BEGIN { printf "idle CPU over %d s: %d ticks (%.2f s) = %.2f %% of one core\n", s, d, d / hz, 100 * d / hz / s }'
echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores; $(date -u '+%Y-%m-%d %H:%M UTC')"

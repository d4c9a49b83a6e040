#!/bin/sh
# Full check of a 512 MiB torrent (two 256 MiB files, 1 MiB pieces) with a
# warm page cache, against sha1sum over the same files; prints the medians
# and the ratio (sha1sum time / check time: 1.0 means as fast).
#   bench/io/compare.sh [BUILD_DIR]     (default: build)
set -eu

build=${1:-build}
check=$build/bench/io/bench_io_check
runs=5
[ -x "$check" ] || { echo "missing $check: build the bench targets first" >&2; exit 1; }
command -v mktorrent >/dev/null || { echo "mktorrent is needed" >&2; exit 1; }

work=$(mktemp -d /tmp/kest-io-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/data/set" "$work/home"
head -c 268435456 /dev/urandom >"$work/data/set/a.bin"
head -c 268435456 /dev/urandom >"$work/data/set/b.bin"
mktorrent -l 20 -a http://tracker.example:6969/announce -o "$work/t.torrent" "$work/data/set" >/dev/null
cat "$work/data/set/a.bin" "$work/data/set/b.bin" >/dev/null  # warm the page cache

now_ms() { date +%s%3N; }
median() { tr ' ' '\n' | grep . | sort -n | sed -n "$(( (runs + 1) / 2 ))p"; }

times=""
i=0
while [ $i -lt $runs ]; do
    start=$(now_ms)
    sha1sum "$work/data/set/a.bin" "$work/data/set/b.bin" >/dev/null
    end=$(now_ms)
    times="$times $((end - start))"
    i=$((i + 1))
done
ref_ms=$(echo $times | median)

ours_ms=$(HOME="$work/home" "$check" "$work/t.torrent" "$work/data" $runs | cut -d' ' -f1 | cut -d. -f1 | median)

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores"
echo "date:    $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "data:    512 MiB in 2 files, 1 MiB pieces, warm page cache, median of $runs runs"
printf 'sha1sum          %6d ms\n' "$ref_ms"
printf 'full check       %6d ms\n' "$ours_ms"
awk -v a="$ref_ms" -v b="$ours_ms" 'BEGIN { printf "ratio            %.2fx sha1sum throughput\n", a / b }'

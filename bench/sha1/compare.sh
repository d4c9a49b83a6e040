#!/bin/sh
# Hashes one 256 MiB file with our SHA-1 and with sha1sum, checks that the
# digests agree and prints the speed ratio (ours / sha1sum, higher is
# faster). Where the processor has the SHA instructions it also compares
# sha1_update on 16 KiB blocks with "openssl speed -evp sha1".
#   bench/sha1/compare.sh [BUILD_DIR]     (default: build)
set -eu

build=${1:-build}
hasher=$build/bench/sha1/bench_sha1_file
bench=$build/bench/sha1/bench_sha1
runs=5
for tool in "$hasher" "$bench"; do
    [ -x "$tool" ] || { echo "missing $tool: build the bench targets first" >&2; exit 1; }
done

file=$(mktemp /tmp/kest-sha1-bench.XXXXXX)
trap 'rm -f "$file"' EXIT INT TERM
head -c 268435456 /dev/urandom >"$file"
cat "$file" >/dev/null  # every run reads from the page cache

now_ms() { date +%s%3N; }

# Median wall time in milliseconds of $runs runs of the command; the digest
# of the last run goes to the file named by $digest_out.
median_ms() {
    times=""
    i=0
    while [ $i -lt $runs ]; do
        start=$(now_ms)
        "$@" | cut -c1-40 >"$digest_out"
        end=$(now_ms)
        times="$times $((end - start))"
        i=$((i + 1))
    done
    echo $times | tr ' ' '\n' | sort -n | sed -n "$(( (runs + 1) / 2 ))p"
}

digest_out=$(mktemp /tmp/kest-sha1-digest.XXXXXX)
trap 'rm -f "$file" "$digest_out"' EXIT INT TERM

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores"
echo "date:    $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "file:    256 MiB, median of $runs runs"

ref_ms=$(median_ms sha1sum "$file")
ref=$(cat "$digest_out")
printf '%-22s %s  %6d ms\n' "sha1sum" "$ref" "$ref_ms"

status=0
paths="portable auto"
grep -qw sha_ni /proc/cpuinfo && paths="portable shani auto"
for path in $paths; do
    ms=$(median_ms "$hasher" "$path" "$file")
    got=$(cat "$digest_out")
    verdict=same
    [ "$got" = "$ref" ] || { verdict=DIFFERENT; status=1; }
    ratio=$(awk -v a="$ref_ms" -v b="$ms" 'BEGIN { printf "%.2f", a / b }')
    printf '%-22s %s  %6d ms  %sx sha1sum  (digest %s)\n' "ours ($path)" "$got" "$ms" "$ratio" "$verdict"
done

if grep -qw sha_ni /proc/cpuinfo && command -v openssl >/dev/null; then
    # openssl prints thousands of bytes per second; the last line holds them.
    ossl_k=$(openssl speed -seconds 3 -evp sha1 -bytes 16384 2>/dev/null | awk '/^sha1/ { v = $NF } END { sub(/k$/, "", v); print v }')
    ours_bps=$("$bench" --benchmark_filter='BM_sha1_update$' --benchmark_min_time=2 --benchmark_format=csv 2>/dev/null |
        awk -F, '/^"?BM_sha1_update"?,/ { print $6 }')
    awk -v o="$ours_bps" -v s="$ossl_k" 'BEGIN {
        printf "16 KiB blocks: ours %.0f MB/s, openssl %.0f MB/s, ratio %.2fx\n", o / 1e6, s * 1000 / 1e6, o / (s * 1000) }'
fi
exit $status

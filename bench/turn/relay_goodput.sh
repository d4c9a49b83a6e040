#!/usr/bin/env bash
# Goodput through a TURN relay against a direct punched path over the same
# lab link (tests/lab/netlab.sh; needs root). Two hosts behind
# port-restricted cone routers, whose direct path punches; the lab's coturn
# is a TURN server. Direct: zelcat --id a -> zelcat --listen b, no TURN.
# Relay: the same, the listener given the TURN server and KEST_TURN_ONLY=1
# (it offers only its relayed address), so every datagram goes a -> coturn
# -> b and back. Optional tbf RATE on both hosts' links. Each session sends
# SIZE MiB; the listener times first byte to end of stream.
# Usage: relay_goodput.sh [--rounds N] [--size MIB] [--rate RATE] ZELCAT_COMMAND...
# Prints one "bench:" line per session and a markdown table of medians.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../tests/lab/netlab.sh"
. "$here/../../tests/lab/zelcat_pair.sh"
rounds=3
size=16
rate=""
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--rounds N] [--size MIB] [--rate RATE] ZELCAT_COMMAND..." >&2; exit 2; }
zelcat=("$@")
netlab_test_init turnbench >&2
cred=${BENCH_TURN_CRED:-kest:lab-turn-secret:kest.lab}
export NETLAB_TURN=$cred
netlab_up a:cone b:cone >&2
rc=$?
[ $rc = "$NETLAB_SKIP" ] && exit "$NETLAB_SKIP"
[ $rc = 0 ] || { echo "the lab did not come up" >&2; exit 1; }
if [ -n "$rate" ]; then netlab_rate a "$rate" && netlab_rate b "$rate" || exit 1; fi
head -c $((size * 1024 * 1024)) /dev/urandom >"$NETLAB_STATE/in.bin"

declare -A rates
for mode in direct relay; do
  : >"$NETLAB_STATE/$mode"
  for ((r = 1; r <= rounds; r++)); do
    out="$NETLAB_STATE/$mode-$r"
    if [ $mode = relay ]; then
      u=${cred%:*}
      export ZELCAT_PAIR_LISTEN_ENV="KEST_TURN_SERVER=$NETLAB_STUN_PRIMARY:3478 KEST_TURN_USER=${u%%:*} KEST_TURN_PASS=${u#*:} KEST_TURN_ONLY=1"
    else
      unset ZELCAT_PAIR_LISTEN_ENV
    fi
    if ! zelcat_pair b a "$NETLAB_STATE/in.bin" "$out" 300; then
      echo "bench: $mode round $r failed: $(cat "$out/result")"
      continue
    fi
    ms=$(zelcat_field "$out/listen.err" received | sed -n 's/.* in \([0-9]*\) ms/\1/p')
    path=$(zelcat_field "$out/listen.err" path)
    kib=$(awk -v b=$((size * 1024 * 1024)) -v ms="$ms" 'BEGIN { printf "%.0f", (ms > 0 ? b / 1024 / (ms / 1000) : 0) }')
    echo "bench: $mode round $r: $size MiB in $ms ms, $kib KiB/s; path: $path"
    echo "$kib" >>"$NETLAB_STATE/$mode"
  done
  rates[$mode]=$(sort -n "$NETLAB_STATE/$mode" | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else print v[int((NR + 1) / 2)] }')
done
echo
echo "| path | median goodput (KiB/s), $rounds x $size MiB${rate:+, links at $rate} |"
echo "|---|---|"
echo "| direct (punched) | ${rates[direct]} |"
echo "| relay (coturn) | ${rates[relay]} |"
awk -v d="${rates[direct]}" -v r="${rates[relay]}" 'BEGIN { if (d > 0) printf "\nrelay / direct = %.2f\n", r / d }'

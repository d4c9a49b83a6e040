#!/usr/bin/env bash
# Swarm benchmark in the namespace lab (needs root): MIB MiB (default 64)
# from one seed to three leechers, every host's link held to RATE (default
# 20mbit) both ways by tc tbf, at each loss of LOSSES (default "0 0.05").
#   kestd:      seed on a public host, leechers behind cone NATs, admitted by
#               info hash; every exchange over punched UDP and KCP.
#   libtorrent: Debian's python3-libtorrent (bench/swarm/lt_swarm.py) over
#               TCP, all four hosts on the public segment (it cannot punch),
#               each leecher given the seed's and the other leechers'
#               addresses.
# Both sides meet the same path: every host gets RTT/4 ms of delay at its
# access point (a leecher's router, a public host's own INPUT and OUTPUT:
# `netlab.sh delay`), so any two hosts see RTT (default 40 ms); loss drops
# each packet once, where it reaches its receiver (the router's FORWARD
# toward the lan, or a public host's INPUT: `netlab.sh loss ... in`), UDP for
# kestd and TCP for libtorrent. Never at a sender's OUTPUT, which TCP merely
# retries.
# Per leecher, stamped every 10 ms on both sides (kestd: its command port's
# "stat" by bench/swarm/kest_probe.py; libtorrent: its own status): the whole
# time, from its own admission (kestd: its "down" admitted; libtorrent: its
# torrent added) to complete, and the transfer time, from its first payload
# byte to complete. Each run gives the median over its three leechers; the
# table gives the median over ROUNDS interleaved rounds (the order of the
# two sides alternates) and the ratios kestd / libtorrent (below 1.0: kestd
# faster). kestd's whole time includes its start-up on the first task:
# signaling, NAT detection (10 s behind a cone NAT) and punching.
#   bench/swarm/compare.sh [--rtt MS] [--rounds N] [--kest-env "VAR=VALUE ..."]
#                          [BUILD_DIR] [MIB] [RATE] [LOSSES]
# --rtt 0 runs without delay. --kest-env passes variables to every kestd node
# (e.g. a transport profile); blanks separate them.
# CLIENTS="kestd libtorrent" (the default) picks the sides that run.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
rtt=40
rounds=1
kest_env=()
while [ $# -gt 0 ]; do
  case "$1" in
    --rtt) rtt=${2:-}; shift 2 ;;
    --rounds) rounds=${2:-}; shift 2 ;;
    --kest-env) read -r -a kest_env <<<"${2:-}"; shift 2 ;;
    --) shift; break ;;
    -*) echo "compare.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[[ "$rtt" =~ ^[0-9]+$ ]] && [ $((rtt % 4)) = 0 ] && [ "$rtt" -le 4000 ] \
  || { echo "compare.sh: --rtt is a multiple of 4 ms, 0..4000" >&2; exit 2; }
[[ "$rounds" =~ ^[1-9][0-9]?$ ]] || { echo "compare.sh: --rounds is 1..99" >&2; exit 2; }
for v in "${kest_env[@]}"; do
  [[ "$v" =~ ^[A-Za-z_][A-Za-z0-9_]*= ]] || { echo "compare.sh: --kest-env takes VAR=VALUE words, not '$v'" >&2; exit 2; }
done
build=$(cd "${1:-$root/build}" && pwd)
mib=${2:-64}
rate=${3:-20mbit}
losses=${4:-"0 0.05"}
clients=${CLIENTS:-"kestd libtorrent"}
. "$root/tests/lab/netlab.sh"
. "$root/tests/lab/swarmlab.sh"
/usr/bin/python3 -c 'import libtorrent' 2>/dev/null || { echo "python3-libtorrent is needed (scripts/setup)" >&2; exit 1; }
bins=("$build/daemon/kestd" "$build/tools/kestctl/kestctl" "$build/lab/signal/kest-signal"
      "$build/lab/tracker/kest-tracker" "$build/lab/api/kest-api")
hosts=(seed:public c1:cone c2:cone c3:cone lts:public lt1:public lt2:public lt3:public)
leechers=(c1 c2 c3)
lt_leechers=(lt1 lt2 lt3)
lt_pids=()
probe_pids=()
lt_cleanup() {
  local p
  for p in "${lt_pids[@]}" "${probe_pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${lt_pids[@]}" "${probe_pids[@]}"; do wait "$p" 2>/dev/null; done
  lt_pids=()
  probe_pids=()
}
SWARM_NODE_ENV=("${kest_env[@]}")

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
# The median of the numbers given.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# From a leecher's stamps (a file holding "added|first|complete EPOCH"
# lines) prints "WHOLE TRANSFER" for that leecher.
node_times() {  # stamp-file
  local a f c
  a=$(sed -n 's/^added //p' "$1" | head -n 1)
  f=$(sed -n 's/^first //p' "$1" | head -n 1)
  c=$(sed -n 's/^complete //p' "$1" | head -n 1)
  [ -n "$a" ] && [ -n "$f" ] && [ -n "$c" ] || return 1
  echo "$(elapsed "$a" "$c") $(elapsed "$f" "$c")"
}

# Sets RESULT to "WHOLE TRANSFER", each the median over the leechers, from
# their stamp files.
leecher_medians() {  # stamp-file...
  local f w t ws=() ts=()
  for f in "$@"; do
    read -r w t < <(node_times "$f") || { echo "no stamps in $f:" >&2; cat "$f" >&2; return 1; }
    ws+=("$w")
    ts+=("$t")
  done
  RESULT="$(median "${ws[@]}") $(median "${ts[@]}")"
}

# Each run sets RESULT to "WHOLE TRANSFER" (seconds). They run in this shell,
# not in a command substitution, so that the PIDs they start are known to
# the clean-up.
run_kestd() {
  local h t all p line dir="$NETLAB_STATE/kprobe" limit=1800
  mkdir -p "$dir"
  swarm_seed seed >&2 || return 1
  swarm_wait_progress 300 100 seed >/dev/null || { swarm_dump seed >&2; return 1; }
  for h in "${leechers[@]}"; do swarm_node "$h" >&2 || return 1; done
  # Each leecher's clock starts when its own "down" is admitted; a probe in
  # its namespace then stamps its first payload and its completion.
  for h in "${leechers[@]}"; do
    swarm_down "$h" >&2 || return 1
    echo "added $(now)" >"$dir/$h"
    ip netns exec "$(netlab_ns "$h")" /usr/bin/python3 "$here/kest_probe.py" "$SWARM_HASH" "$limit" >>"$dir/$h" 2>&1 &
    probe_pids+=($!)
  done
  local t0=$SECONDS
  for ((t = 0; t < limit * 2; t++)); do
    all=1
    for h in "${leechers[@]}"; do grep -q '^complete' "$dir/$h" || all=0; done
    [ $all = 1 ] && break
    if [ $((t % 20)) = 0 ]; then
      line=""
      for h in "${leechers[@]}"; do p=$(swarm_progress "$h"); line+=" $h=${p:-?}"; done
      echo "  kestd $((SECONDS - t0)) s:$line" >&2
    fi
    sleep 0.5
  done
  [ $all = 1 ] || { swarm_dump seed "${leechers[@]}" >&2; return 1; }
  for h in "${leechers[@]}"; do swarm_verify "$h" >&2 || return 1; done
  leecher_medians "$dir/c1" "$dir/c2" "$dir/c3"
}

run_lt() {
  local dir="$NETLAB_STATE/lt" h peers t
  local torrent="$NETLAB_STATE/api/$SWARM_NAME.torrent"
  mkdir -p "$dir/lts"
  cp "$SWARM_DATA" "$dir/lts/$SWARM_NAME"
  ip netns exec "$(netlab_ns lts)" /usr/bin/python3 "$here/lt_swarm.py" seed "$torrent" "$dir/lts" \
    "$(netlab_addr lts):6881" 3600 >"$dir/lts.out" 2>&1 &
  lt_pids+=($!)
  for ((t = 0; t < 600; t++)); do grep -qs listening "$dir/lts.out" && break; sleep 0.1; done
  grep -q listening "$dir/lts.out" || { cat "$dir/lts.out" >&2; return 1; }
  local t0=$SECONDS
  for h in "${lt_leechers[@]}"; do
    mkdir -p "$dir/$h"
    peers=("$(netlab_addr lts):6881")
    for o in "${lt_leechers[@]}"; do [ "$o" != "$h" ] && peers+=("$(netlab_addr "$o"):6881"); done
    ip netns exec "$(netlab_ns "$h")" /usr/bin/python3 "$here/lt_swarm.py" get "$torrent" "$dir/$h" \
      "$(netlab_addr "$h"):6881" 3600 "${peers[@]}" >"$dir/$h.out" 2>&1 &
    lt_pids+=($!)
  done
  for ((t = 0; t < 12000; t++)); do
    [ "$(cat "$dir"/lt?.out | grep -c '^complete')" = 3 ] && break
    [ $((t % 100)) = 0 ] && echo "  libtorrent $((SECONDS - t0)) s" >&2
    sleep 0.1
  done
  [ "$(cat "$dir"/lt?.out | grep -c '^complete')" = 3 ] || { tail "$dir"/*.out >&2; return 1; }
  for h in "${lt_leechers[@]}"; do cmp "$SWARM_DATA" "$dir/$h/$SWARM_NAME" >&2 || return 1; done
  lt_cleanup
  leecher_medians "$dir/lt1.out" "$dir/lt2.out" "$dir/lt3.out"
}

# "host=N" for each host: packets its loss rules dropped (a check that the
# loss took effect on both sides).
dropped_counts() {
  local h name ns out=""
  for h in "${hosts[@]}"; do
    name=${h%%:*}
    if [ "${h#*:}" = public ]; then ns=$(netlab_ns "$name"); else ns=$(netlab_ns "${name}gw"); fi
    out+=" $name=$(ip netns exec "$ns" iptables -nvxL 2>/dev/null | awk '/statistic/ && /DROP/ { n += $1 } END { print n + 0 }')"
  done
  echo "${out# }"
}

netlab_test_init swarmbench >&2
# netlab_test_init's trap calls netlab_test_cleanup (swarmlab's: the nodes and
# servers); the libtorrent peers and the probes go with it.
eval "_swarm_$(declare -f netlab_test_cleanup)"
netlab_test_cleanup() { lt_cleanup; _swarm_netlab_test_cleanup; }
declare -A kw=() kt=() lw=() ltt=()
for ((round = 1; round <= rounds; round++)); do
  for loss in $losses; do
    echo "== round $round, loss $loss, RTT $rtt ms" >&2
    swarm_init "${bins[@]}" || exit 1
    swarm_up "${hosts[@]}" || { echo "the lab did not come up" >&2; exit 1; }
    for h in "${hosts[@]}"; do netlab_rate "${h%%:*}" "$rate"; done
    if [ "$rtt" != 0 ]; then
      for h in "${hosts[@]}"; do
        netlab_delay "${h%%:*}" $((rtt / 4)) >&2 || { echo "no delay on ${h%%:*}" >&2; exit 1; }
      done
    fi
    if [ "$loss" != 0 ]; then
      for h in seed "${leechers[@]}"; do netlab_loss "$h" "$loss" udp in || exit 1; done
      for h in lts "${lt_leechers[@]}"; do netlab_loss "$h" "$loss" tcp in || exit 1; done
    fi
    swarm_torrent swarm.bin "$mib" 18 || exit 1
    # Interleaved: the side that goes first alternates from round to round.
    order="kestd libtorrent"
    [ $((round % 2)) = 0 ] && order="libtorrent kestd"
    for side in $order; do
      [[ " $clients " == *" $side "* ]] || continue
      if [ "$side" = kestd ]; then
        run_kestd >&2 || { echo "kestd run failed" >&2; exit 1; }
        kw[$loss]+=" ${RESULT% *}"; kt[$loss]+=" ${RESULT#* }"
      else
        run_lt >&2 || { echo "libtorrent run failed" >&2; exit 1; }
        lw[$loss]+=" ${RESULT% *}"; ltt[$loss]+=" ${RESULT#* }"
      fi
      echo "  $side: whole ${RESULT% *} s, transfer ${RESULT#* } s (median of the leechers)" >&2
    done
    for h in "${hosts[@]}"; do
      acc=$(netlab_delay "${h%%:*}" 0)
      [ -n "$acc" ] && echo "  ${h%%:*} $acc" >&2
    done
    [ "$loss" != 0 ] && echo "  packets dropped by the loss rules: $(dropped_counts)" >&2
    netlab_test_cleanup
    netlab_down
    rm -rf "${NETLAB_STATE:?}"/*
  done
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b <= 0) print "-"; else printf "%.2fx", a / b }'; }
echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores (shared)"
echo "date:    $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "data:    $mib MiB, 256 KiB pieces, 1 seed -> 3 leechers, every link $rate both ways (tbf), RTT $rtt ms, $rounds round(s)"
[ ${#kest_env[@]} -gt 0 ] && echo "kestd:   ${kest_env[*]}"
echo "times:   per leecher from its own admission (whole) or its first payload (transfer) to complete; median of the leechers, then of the rounds"
printf '%-6s %-24s %-24s %-16s\n' loss "kestd whole/transfer" "libtorrent whole/tr." "ratio k/lt w/tr"
for loss in $losses; do
  # shellcheck disable=SC2086
  a=$(median ${kw[$loss]:-}) b=$(median ${kt[$loss]:-}) c=$(median ${lw[$loss]:-}) d=$(median ${ltt[$loss]:-})
  printf '%-6s %9ss / %8ss  %9ss / %8ss  %s / %s\n' "$loss" "$a" "$b" "$c" "$d" "$(ratio "$a" "$c")" "$(ratio "$b" "$d")"
  echo "        rounds: kestd whole${kw[$loss]:-} transfer${kt[$loss]:-}; libtorrent whole${lw[$loss]:-} transfer${ltt[$loss]:-}"
done

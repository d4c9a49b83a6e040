#!/usr/bin/env bash
# Fleet swarm benchmark, the scale mode of bench/swarm (needs root): one seed
# to N leechers in the namespace lab, for each N of LEECHERS, every host's
# link held to RATE both ways (tbf), RTT ms between any two hosts (RTT/4 of
# delay at each host's access point, as compare.sh), no loss. In one lab per
# N and round, interleaved (the order rotates from round to round): kestd
# with each transport profile of PROFILES ("mixed": a tuned seed and
# leechers default and tuned by turns; seed on a public host, leechers
# behind cone NATs, every exchange over punched UDP and KCP) and libtorrent
# (bench/swarm/lt_swarm.py over TCP, all hosts public, each leecher given
# every other address).
#
# Per run it prints one "fleet:" line:
#   swarm      first payload byte anywhere to the last leecher complete, s
#   bound      the flow-level lower bound max(F/U_seed, F/D, N F/(U_seed + N U))
#   seed_share the seed's share of all bytes uploaded
#   payload    all payload bytes the nodes uploaded, and those the leechers
#              counted as downloaded (checked pieces): the difference went
#              twice or was dropped
#   rss        peak RSS (VmHWM) of the seed and the largest of the leechers, MiB
#   cpu        from the first payload to the last completion: the machine's
#              busy cores (/proc/stat) and the CPU seconds of the run's nodes
#   cpu/GiB    over the same span, the seed's CPU seconds per GiB it sent and
#              the leechers' per GiB they received (they upload to each other
#              as well; a libtorrent node is a Python process whose status
#              loop polls every PROBE ms)
#   packets    packets through the seed's access point both ways, per data
#              packet (>= 1000 bytes) it sent; then the small ones by kind
# and a table at the end. Leechers are stamped every PROBE ms (default 100:
# dozens of probes at 10 ms would take a core of their own).
#   bench/swarm/fleet.sh [--leechers "3 8 16"] [--rounds N] [--rtt MS] [--rate RATE]
#                        [--profiles "tuned default"] [--clients "kestd libtorrent"]
#                        [--probe MS] [--perf SECONDS] [BUILD_DIR] [MIB]
# --perf S records every kestd node of the tuned swarm for S s with `perf
# record -e cpu-clock -g` once it runs, and prints the share of each thread
# and the top entries (FLEET_PERF_KEEP=PATH keeps the data as PATH.N<n>).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
leecher_counts="3 8 16"
rounds=1
rtt=40
rate=20mbit
profiles="tuned default"
clients="kestd libtorrent"
probe=100
perf_s=0
while [ $# -gt 0 ]; do
  case "$1" in
    --leechers) leecher_counts=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --rtt) rtt=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --profiles) profiles=$2; shift 2 ;;
    --clients) clients=$2; shift 2 ;;
    --probe) probe=$2; shift 2 ;;
    --perf) perf_s=$2; shift 2 ;;
    -*) echo "fleet.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
for n in $leecher_counts; do
  [[ "$n" =~ ^[0-9]+$ ]] && [ "$n" -ge 1 ] && [ "$n" -le 47 ] || { echo "fleet.sh: --leechers takes 1..47" >&2; exit 2; }
done
[[ "$rtt" =~ ^[0-9]+$ ]] && [ $((rtt % 4)) = 0 ] || { echo "fleet.sh: --rtt is a multiple of 4 ms" >&2; exit 2; }
[[ "$rounds" =~ ^[1-9]$ ]] || { echo "fleet.sh: --rounds is 1..9" >&2; exit 2; }
[[ "$rate" =~ ^[0-9]+mbit$ ]] || { echo "fleet.sh: --rate is N mbit" >&2; exit 2; }
[[ "$probe" =~ ^[0-9]+$ ]] && [ "$probe" -ge 10 ] || { echo "fleet.sh: --probe is at least 10 ms" >&2; exit 2; }
build=$(cd "${1:-$root/build}" && pwd)
mib=${2:-64}
. "$root/tests/lab/netlab.sh"
. "$root/tests/lab/swarmlab.sh"
/usr/bin/python3 -c 'import libtorrent' 2>/dev/null || { echo "python3-libtorrent is needed (scripts/setup)" >&2; exit 1; }
bins=("$build/daemon/kestd" "$build/tools/kestctl/kestctl" "$build/lab/signal/kest-signal"
      "$build/lab/tracker/kest-tracker" "$build/lab/api/kest-api")
export SWARM_PROBE_MS=$probe
lt_pids=()
probe_pids=()
fleet_cleanup() {
  local p
  for p in "${lt_pids[@]}" "${probe_pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${lt_pids[@]}" "${probe_pids[@]}"; do wait "$p" 2>/dev/null; done
  lt_pids=()
  probe_pids=()
}
netlab_test_init fleet >&2
eval "_swarm_$(declare -f netlab_test_cleanup)"
netlab_test_cleanup() { fleet_cleanup; _swarm_netlab_test_cleanup; }

mbit=${rate%mbit}
# F/U (every link is RATE both ways, so F/D = F/U and N F/((N + 1) U) < F/U).
bound=$(awk -v m="$mib" -v r="$mbit" 'BEGIN { printf "%.1f", m * 8388608 / (r * 1e6) }')

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
peak_rss_mib() { awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status" 2>/dev/null; }
busy_total() { awk '/^cpu / { b = $2 + $3 + $4 + $7 + $8 + $9; print b, b + $5 + $6 }' /proc/stat; }
tck=$(getconf CLK_TCK)

# Packet accounting at a public host's access point (its own INPUT and
# OUTPUT, loopback aside): rules without a target only count.
acct_rules() {
  echo "INPUT ! -i lo -m comment --comment fleet-in"
  echo "OUTPUT ! -o lo -m comment --comment fleet-out"
  echo "OUTPUT ! -o lo -m length --length 1000:65535 -m comment --comment fleet-data"
  echo "OUTPUT ! -o lo -p udp -m length --length 0:999 -m u32 --u32 0>>22&0x3C@12>>24=82 -m comment --comment fleet-out-ack"
  echo "OUTPUT ! -o lo -p udp -m length --length 0:999 -m u32 --u32 0>>22&0x3C@12>>24=81 -m comment --comment fleet-out-psh"
  echo "INPUT ! -i lo -p udp -m u32 --u32 0>>22&0x3C@12>>24=82 -m comment --comment fleet-in-ack"
  echo "INPUT ! -i lo -p udp -m u32 --u32 0>>22&0x3C@12>>24=81 -m comment --comment fleet-in-psh"
}
acct_on() {  # host
  local ns rule
  ns=$(netlab_ns "$1")
  while read -r rule; do
    # shellcheck disable=SC2086
    ip netns exec "$ns" iptables -I ${rule%% *} 1 ${rule#* } || return 1
  done < <(acct_rules)
}
acct_zero() { ip netns exec "$(netlab_ns "$1")" iptables -Z; }
acct_read() {  # host -> "in out data out_ack out_psh in_ack in_psh"
  ip netns exec "$(netlab_ns "$1")" iptables -nvxL | awk '
    /fleet-in-ack/ { ia = $1; next } /fleet-in-psh/ { ip = $1; next }
    /fleet-out-ack/ { oa = $1; next } /fleet-out-psh/ { op = $1; next }
    /fleet-data/ { d = $1; next } /fleet-in / || /fleet-in \*/ { i = $1; next } /fleet-out / { o = $1; next }
    END { print i + 0, o + 0, d + 0, oa + 0, op + 0, ia + 0, ip + 0 }'
}

# The task's uploaded and downloaded bytes from a kestd node's "stat".
kest_bytes() {  # host
  swarm_ctl "$1" --json stat -H "$SWARM_HASH" 2>/dev/null | /usr/bin/python3 -c '
import json, sys
try:
    t = json.load(sys.stdin)["tasks"][0]
    print(int(t.get("uploaded", 0)), int(t.get("downloaded", 0)))
except Exception:
    print(0, 0)'
}

# Swarm time from stamp files ("first EPOCH", "complete EPOCH"): the first
# payload anywhere to the last completion; empty when one is missing.
swarm_time() {
  local f
  for f in "$@"; do grep -q '^complete' "$f" || return 1; done
  cat "$@" | awk '/^first / { if (!f || $2 < f) f = $2 } /^complete / { if ($2 > c) c = $2 }
    END { printf "%.1f", c - f }'
}

# CPU ticks of the seed and the leechers together: "SEED LEECHERS".
cpu_pair() {  # seed-pid leecher-pid...
  local s l=0 p
  s=$(cpu_ticks "$1")
  shift
  for p in "$@"; do l=$((l + $(cpu_ticks "$p"))); done
  echo "$s $l"
}

# Waits for every stamp file to hold "complete" (LIMIT s at most). From the
# first payload anywhere on it measures the nodes' CPU and the machine's
# busy time (so that start-up and idle time are not charged to the bytes),
# and starts `perf record` on the nodes when PERF_PIDS is set. Sets CPU0
# and CPU1 ("SEED LEECHERS" ticks), BUSY0 and BUSY1 ("BUSY TOTAL" jiffies).
wait_swarm() {  # label limit seed-pid leecher-pids-space-separated stamp-file...
  local label=$1 limit=$2 seed=$3 t t_start=$SECONDS
  local -a lpids
  read -r -a lpids <<<"$4"
  shift 4
  CPU0= PERF_PID=
  for ((t = 0; t < limit * 10; t++)); do
    if [ -z "$CPU0" ] && cat "$@" | grep -q '^first'; then
      CPU0=$(cpu_pair "$seed" "${lpids[@]}")
      BUSY0=$(busy_total)
      if [ -n "${PERF_PIDS:-}" ]; then
        (sleep 2; perf record -e cpu-clock -g -o "$NETLAB_STATE/perf.data" -p "$PERF_PIDS" -- sleep "$perf_s" \
          >/dev/null 2>&1) &
        PERF_PID=$!
      fi
    fi
    swarm_time "$@" >/dev/null && break
    [ $((t % 200)) = 0 ] && echo "  $label $((SECONDS - t_start)) s" >&2
    sleep 0.1
  done
  CPU1=$(cpu_pair "$seed" "${lpids[@]}")
  BUSY1=$(busy_total)
  [ -n "$PERF_PID" ] && wait "$PERF_PID"
  [ -n "$CPU0" ] || { CPU0=$CPU1; BUSY0=$BUSY1; }
}

declare -A result=()
# Runs one kestd swarm with profile $1 over hosts s0 (seed) and k1..kN.
run_kestd() {  # profile n
  local profile=$1 n=$2 h i dir="$NETLAB_STATE/kprobe.$1" limit=1800 stamps=()
  rm -rf "$dir" "$NETLAB_STATE/nodes"
  mkdir -p "$dir"
  # "mixed": a tuned seed, leechers tuned and default by turns.
  local p=$profile
  [ "$profile" = mixed ] && p=tuned
  SWARM_NODE_ENV=(KEST_TRANSPORT="$p")
  swarm_seed s0 >&2 || return 1
  swarm_wait_progress 300 100 s0 >/dev/null || { swarm_dump s0 >&2; return 1; }
  for ((i = 1; i <= n; i++)); do
    [ "$profile" = mixed ] && { p=tuned; [ $((i % 2)) = 1 ] && p=default; SWARM_NODE_ENV=(KEST_TRANSPORT="$p"); }
    swarm_node "k$i" >&2 || return 1
  done
  acct_zero s0
  for ((i = 1; i <= n; i++)); do
    swarm_down "k$i" >&2 || return 1
    : >"$dir/k$i"
    ip netns exec "$(netlab_ns "k$i")" /usr/bin/python3 "$here/kest_probe.py" "$SWARM_HASH" "$limit" 9099 "$probe" \
      >>"$dir/k$i" 2>&1 &
    probe_pids+=($!)
    stamps+=("$dir/k$i")
  done
  local lp=""
  for ((i = 1; i <= n; i++)); do lp+=" ${SWARM_PID[k$i]}"; done
  PERF_PIDS=
  if [ "$perf_s" != 0 ] && [ "$profile" = tuned ] && command -v perf >/dev/null; then
    PERF_PIDS="${SWARM_PID[s0]}$(tr ' ' ',' <<<"$lp")"
  fi
  wait_swarm "kestd $profile N=$n" "$limit" "${SWARM_PID[s0]}" "$lp" "${stamps[@]}"
  local time
  time=$(swarm_time "${stamps[@]}") || { swarm_dump s0 k1 >&2; return 1; }
  for ((i = 1; i <= n; i++)); do swarm_verify "k$i" >&2 || return 1; done
  # Figures while the nodes still run.
  local up_all=0 up_seed down_leech=0 rss_seed rss_leech=0 u d r
  read -r up_seed _ < <(kest_bytes s0)
  up_all=$up_seed
  rss_seed=$(peak_rss_mib "${SWARM_PID[s0]}")
  for ((i = 1; i <= n; i++)); do
    read -r u d < <(kest_bytes "k$i")
    up_all=$((up_all + u)); down_leech=$((down_leech + d))
    r=$(peak_rss_mib "${SWARM_PID[k$i]}")
    rss_leech=$(awk -v a="$rss_leech" -v b="$r" 'BEGIN { print (b > a ? b : a) }')
  done
  report "kestd-$profile" "$n" "$time" "$up_seed" "$up_all" "$down_leech" "$rss_seed" "$rss_leech"
  fleet_cleanup
  for ((i = 0; i <= n; i++)); do h=k$i; [ $i = 0 ] && h=s0; swarm_kill "$h"; done
  if [ -n "$PERF_PIDS" ] && [ -s "$NETLAB_STATE/perf.data" ]; then
    [ -n "${FLEET_PERF_KEEP:-}" ] && cp "$NETLAB_STATE/perf.data" "$FLEET_PERF_KEEP.N$n"
    echo "perf: every kestd node of the tuned swarm, N=$n, $perf_s s (cpu-clock); by thread, then the top entries by self time:"
    perf report -i "$NETLAB_STATE/perf.data" --no-children --sort comm --stdio 2>/dev/null |
      grep -E '^ +[0-9.]+%' | head -n 8
    perf report -i "$NETLAB_STATE/perf.data" --no-children --sort dso,symbol --stdio 2>/dev/null |
      grep -E '^ +[0-9.]+%' | head -n 30
  fi
  # Fresh servers for the next run: nothing left of this swarm's peers.
  swarm_stop_server signal; swarm_stop_server tracker
  swarm_start_server signal && swarm_start_server tracker
}

run_lt() {  # n
  local n=$1 dir="$NETLAB_STATE/lt" h i o peers t stamps=() pid
  local torrent="$NETLAB_STATE/api/$SWARM_NAME.torrent"
  rm -rf "$dir"
  mkdir -p "$dir/l0"
  cp "$SWARM_DATA" "$dir/l0/$SWARM_NAME"
  declare -A ltpid=()
  ip netns exec "$(netlab_ns l0)" /usr/bin/python3 "$here/lt_swarm.py" seed "$torrent" "$dir/l0" \
    "$(netlab_addr l0):6881" 3600 >"$dir/l0.out" 2>&1 &
  ltpid[l0]=$!
  lt_pids+=($!)
  for ((t = 0; t < 600; t++)); do grep -qs listening "$dir/l0.out" && break; sleep 0.1; done
  grep -q listening "$dir/l0.out" || { cat "$dir/l0.out" >&2; return 1; }
  acct_zero l0
  local lp=""
  for ((i = 1; i <= n; i++)); do
    mkdir -p "$dir/l$i"
    peers=("$(netlab_addr l0):6881")
    for ((o = 1; o <= n; o++)); do [ $o != "$i" ] && peers+=("$(netlab_addr "l$o"):6881"); done
    ip netns exec "$(netlab_ns "l$i")" /usr/bin/python3 "$here/lt_swarm.py" get "$torrent" "$dir/l$i" \
      "$(netlab_addr "l$i"):6881" 3600 "${peers[@]}" >"$dir/l$i.out" 2>&1 &
    ltpid[l$i]=$!
    lp+=" $!"
    lt_pids+=($!)
    stamps+=("$dir/l$i.out")
  done
  PERF_PIDS=
  wait_swarm "libtorrent N=$n" 1800 "${ltpid[l0]}" "$lp" "${stamps[@]}"
  local time
  time=$(swarm_time "${stamps[@]}") || { tail "$dir"/*.out >&2; return 1; }
  for ((i = 1; i <= n; i++)); do cmp "$SWARM_DATA" "$dir/l$i/$SWARM_NAME" >&2 || return 1; done
  local rss_seed rss_leech=0 r
  rss_seed=$(peak_rss_mib "${ltpid[l0]}")
  for ((i = 1; i <= n; i++)); do
    r=$(peak_rss_mib "${ltpid[l$i]}")
    rss_leech=$(awk -v a="$rss_leech" -v b="$r" 'BEGIN { print (b > a ? b : a) }')
  done
  # Each prints its payload bytes up and down when it is stopped.
  for pid in "${lt_pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${lt_pids[@]}"; do wait "$pid" 2>/dev/null; done
  lt_pids=()
  local up_seed up_all down_leech
  up_seed=$(awk '/^uploaded/ { print $2 }' "$dir/l0.out")
  up_all=$(cat "$dir"/l*.out | awk '/^uploaded/ { s += $2 } END { print s + 0 }')
  down_leech=$(for ((i = 1; i <= n; i++)); do cat "$dir/l$i.out"; done | awk '/^uploaded/ { s += $3 } END { print s + 0 }')
  report libtorrent "$n" "$time" "${up_seed:-0}" "$up_all" "$down_leech" "$rss_seed" "$rss_leech"
}

# Prints the run's line and keeps it for the table. CPU figures are those
# of wait_swarm (from the first payload to the last completion).
report() {  # client n time up_seed up_all down_leech rss_seed rss_leech
  local seedhost=s0 pk cs cl
  [ "$1" = libtorrent ] && seedhost=l0
  pk=$(acct_read "$seedhost")
  read -r cs cl <<<"$(awk -v a="$CPU0" -v b="$CPU1" 'BEGIN { split(a, x, " "); split(b, y, " "); print y[1] - x[1], y[2] - x[2] }')"
  local line
  line=$(awk -v c="$1" -v n="$2" -v t="$3" -v us="$4" -v ua="$5" -v dl="$6" -v rs="$7" -v rl="$8" \
    -v cs="$cs" -v cl="$cl" -v b0="$BUSY0" -v b1="$BUSY1" -v hz="$tck" -v bound="$bound" -v pk="$pk" \
    -v cores="$(nproc)" 'BEGIN {
      split(pk, p, " "); split(b0, x, " "); split(b1, y, " ")
      db = y[1] - x[1]; dt = y[2] - x[2]
      gib = 1024 * 1024 * 1024
      printf "fleet: N=%d %s: swarm %.1f s, bound %.1f s, %.2fx bound; seed_share %.2f (%.1f MiB); payload up %.1f MiB for %.1f MiB down; rss seed %s MiB, leecher max %s MiB; ",
        n, c, t, bound, t / bound, (ua > 0 ? us / ua : 0), us / 1048576, ua / 1048576, dl / 1048576, rs, rl
      printf "cpu %.2f of %d cores busy, nodes %.1f s; cpu/GiB seed sending %.1f s, leechers receiving %.1f s; ",
        (dt > 0 ? cores * db / dt : 0), cores, (cs + cl) / hz, (us > 0 ? cs / hz / (us / gib) : 0), (dl > 0 ? cl / hz / (dl / gib) : 0)
      printf "packets at the seed %d in + %d out per %d data out = %.2f (small out: %d ack-first, %d psh-first; in: %d ack-first, %d psh-first)\n",
        p[1], p[2], p[3], (p[3] > 0 ? (p[1] + p[2]) / p[3] : 0), p[4], p[5], p[6], p[7]
    }')
  echo "$line"
  result["$1 $2"]+="$line"$'\n'
}

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores; $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "fleet: $mib MiB, 256 KiB pieces, 1 seed -> N leechers, every link $rate both ways, RTT $rtt ms, no loss, bound $bound s"
k=0
for ((round = 1; round <= rounds; round++)); do
  for n in $leecher_counts; do
    echo "== round $round, N=$n" >&2
    swarm_init "${bins[@]}" || exit 1
    hosts=(s0:public l0:public)
    for ((i = 1; i <= n; i++)); do hosts+=("k$i:cone" "l$i:public"); done
    swarm_up "${hosts[@]}" || { echo "the lab did not come up" >&2; exit 1; }
    for h in "${hosts[@]}"; do netlab_rate "${h%%:*}" "$rate"; done
    if [ "$rtt" != 0 ]; then
      for h in "${hosts[@]}"; do netlab_delay "${h%%:*}" $((rtt / 4)) >&2 || { echo "no delay on ${h%%:*}" >&2; exit 1; }; done
    fi
    acct_on s0 && acct_on l0 || { echo "no packet accounting (iptables u32)" >&2; exit 1; }
    swarm_torrent fleet.bin "$mib" 18 || exit 1
    runs=()
    for c in $clients; do
      if [ "$c" = kestd ]; then for p in $profiles; do runs+=("kestd-$p"); done; else runs+=(libtorrent); fi
    done
    # Interleaved: each round starts one further along the list.
    for ((j = 0; j < ${#runs[@]}; j++)); do
      r=${runs[$(((j + k) % ${#runs[@]}))]}
      if [ "$r" = libtorrent ]; then run_lt "$n" || { echo "libtorrent run failed" >&2; exit 1; }
      else run_kestd "${r#kestd-}" "$n" || { echo "kestd $r run failed" >&2; exit 1; }; fi
    done
    k=$((k + 1))
    for h in "${hosts[@]}"; do
      acc=$(netlab_delay "${h%%:*}" 0)
      [ -n "$acc" ] && echo "  ${h%%:*} $acc" >&2
    done
    netlab_test_cleanup
    netlab_down
    rm -rf "${NETLAB_STATE:?}"/*
  done
done
echo "date end: $(date -u '+%Y-%m-%d %H:%M UTC')"

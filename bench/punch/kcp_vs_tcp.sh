#!/usr/bin/env bash
# Goodput of KCP over a punched path against TCP over the same routers, in
# the namespace lab (tests/lab/netlab.sh; needs root, and ethtool). Two
# hosts behind port-restricted cone routers (a sends, b receives); both links
# have a tbf rate limit of RATE (burst 10 kB, 50 ms of queue); a's router
# drops LOSS of the measured protocol's packets at random, both
# directions (UDP while KCP runs, TCP while TCP runs, so the signaling
# connection is not hit). Segmentation and receive offloads are off on every
# lab interface, so a dropped packet is one segment for TCP as for KCP.
# KCP: zelcat --id a -> zelcat --listen b. TCP: once with CUBIC (Linux's
# usual default, also on the devices) and once with BBR, chosen per socket.
# TCP: a connects to b's router, which forwards the port to b. Each session
# sends SIZE MiB; the receiver times first byte to end of stream.
# --rtt MS adds link delay (netlab.sh delay): RTT/4 at each router, which
# a packet crosses once each way, so a round trip between a and b is MS.
# ZELCAT_PAIR_ENV passes settings to both zelcat ends (KEST_TRANSPORT=tuned).
# --kinds "kcp cubic bbr" picks the sessions of each round (default all three).
# Usage: kcp_vs_tcp.sh [--rounds N] [--size MIB] [--rate RATE] [--rtt MS] [--loss "0 0.02 ..."] [--kinds LIST] ZELCAT_COMMAND...
# Prints one "bench:" line per session and a markdown table of medians.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../tests/lab/netlab.sh"
. "$here/../../tests/lab/zelcat_pair.sh"
rounds=3
size=4
rate=10mbit
losses="0 0.02 0.05 0.10"
rtt=0
kinds_arg="kcp cubic bbr"
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --rtt) rtt=$2; shift 2 ;;
    --loss) losses=$2; shift 2 ;;
    --kinds) kinds_arg=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--rounds N] [--size MIB] [--rate RATE] [--rtt MS] [--loss LIST] [--kinds LIST] ZELCAT_COMMAND..." >&2; exit 2; }
case "$rtt" in '' | *[!0-9]*) echo "--rtt takes whole milliseconds" >&2; exit 2 ;; esac
read -ra kinds <<<"$kinds_arg"
for k in "${kinds[@]}"; do
  case "$k" in kcp | cubic | bbr) ;; *) echo "--kinds takes kcp, cubic and bbr" >&2; exit 2 ;; esac
done
zelcat=("$@")
netlab_test_init kcptcp >&2
pids=()
netlab_test_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
}
PORT=5001

netlab_up a:cone b:cone >&2
rc=$?
[ $rc = "$NETLAB_SKIP" ] && exit "$NETLAB_SKIP"
[ $rc = 0 ] || { echo "the lab did not come up" >&2; exit 1; }
[ -f "$NETLAB_STATE/kest-signal.out" ] || { echo "kest-signal is not built" >&2; exit 1; }
b_wan=$(netlab_wan_addr b)
netlab_forward b $PORT
command -v ethtool >/dev/null || { echo "SKIPPED: ethtool is missing"; exit 77; }
while read -r ns; do
  for dev in $(ip -n "$ns" -o link show | awk -F': ' '{ sub(/@.*/, "", $2); print $2 }'); do
    [ "$dev" = lo ] || [ "$dev" = br0 ] || ip netns exec "$ns" ethtool -K "$dev" tso off gso off gro off 2>/dev/null
  done
done <"$NETLAB_STATE/namespaces"
netlab_rate a "$rate"
netlab_rate b "$rate"
if [ "$rtt" -gt 0 ]; then
  netlab_delay a $((rtt / 4)) >&2 || exit $?
  netlab_delay b $((rtt / 4)) >&2 || exit $?
fi
head -c $((size * 1024 * 1024)) /dev/urandom >"$NETLAB_STATE/in.bin"
bytes=$((size * 1024 * 1024))
ZELCAT_PAIR_STUN_COPIES=4

# Loss on a's router for one protocol: the rule netlab_loss inserted is
# taken out again afterwards.
set_loss() {  # probability protocol
  [ "$1" = 0 ] || netlab_loss a "$1" "$2"
}
clear_loss() {  # probability protocol
  [ "$1" = 0 ] || ip netns exec "$(netlab_ns agw)" iptables -D FORWARD -p "$2" -m statistic --mode random \
    --probability "$1" -j DROP
}

goodput() {  # "received: N bytes in T ms" line -> Mbit/s, or - when incomplete
  awk -v want="$bytes" '{ n = $2; t = $5 } END { if (n != want || t <= 0) print "-"; else printf "%.2f\n", n * 8 / t / 1000 }'
}
median() { grep -v -- - | sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Packets a's upload rate limit dropped so far (its queue overflowing).
tbf_drops() {
  ip netns exec "$(netlab_ns agw)" tc -s qdisc show dev wan | awk '/dropped/ { sub(/,/, "", $7); print $7; exit }'
}

# One TCP session with congestion control $1; its "received:" line.
tcp_session() {
  netlab_bg b timeout 300 python3 "$here/tcp_pipe.py" recv $PORT 2>"$NETLAB_STATE/tcp.err"
  local rpid=$NETLAB_BG_PID
  pids+=($rpid)
  netlab_exec a timeout 300 python3 "$here/tcp_pipe.py" send "$b_wan" $PORT "$NETLAB_STATE/in.bin" "$1"
  wait "$rpid"
  cat "$NETLAB_STATE/tcp.err"
}

echo "bench: machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(date -u +%Y-%m-%d)"
echo "bench: rate $rate both links (tbf, burst 10kb, latency 50ms), RTT $rtt ms added, $size MiB per session, loss on a's router both ways, offloads off, zelcat: ${zelcat[*]}, pair env: ${ZELCAT_PAIR_ENV:-none}"
declare -A med
for loss in $losses; do
  for k in "${kinds[@]}"; do : >"$NETLAB_STATE/$k"; done
  for ((r = 1; r <= rounds; r++)); do
    for k in "${kinds[@]}"; do
      d0=$(tbf_drops)
      if [ "$k" = kcp ]; then
        out="$NETLAB_STATE/k-$loss-$r"
        set_loss "$loss" udp
        zelcat_pair b a "$NETLAB_STATE/in.bin" "$out" 300
        clear_loss "$loss" udp
        line="received: $(zelcat_field "$out/listen.err" received)"
        [ "$(cat "$out/result")" = ok ] || line="$(cat "$out/result")"
      else
        set_loss "$loss" tcp
        line=$(tcp_session "$k")
        clear_loss "$loss" tcp
      fi
      g=$(echo "$line" | goodput)
      echo "bench: loss $loss round $r $k: $g Mbit/s ($line; rate limit dropped $(( $(tbf_drops) - d0 )) packets)"
      echo "$g" >>"$NETLAB_STATE/$k"
    done
  done
  for k in "${kinds[@]}"; do med[$k-$loss]=$(median <"$NETLAB_STATE/$k"); done
done

ratio() { awk -v k="$1" -v t="$2" 'BEGIN { if (k == "-" || t == "-" || t == 0) print "-"; else printf "%.2f", k / t }'; }
echo
echo "| loss | KCP Mbit/s | TCP CUBIC Mbit/s | TCP BBR Mbit/s | KCP / CUBIC | KCP / BBR |"
echo "|---|---|---|---|---|---|"
for loss in $losses; do
  k=${med[kcp-$loss]:--} c=${med[cubic-$loss]:--} b=${med[bbr-$loss]:--}
  echo "| $(awk -v l="$loss" 'BEGIN { printf "%g %%", l * 100 }') | $k | $c | $b | $(ratio "$k" "$c") | $(ratio "$k" "$b") |"
done

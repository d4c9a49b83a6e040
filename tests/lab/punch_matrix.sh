#!/usr/bin/env bash
# The punching matrix, in the namespace lab (tests/lab/netlab.sh; needs
# root): for every ordered pair of {public, cone, symmetric} (connecting
# side, answering side), ROUNDS sessions of zelcat: the answering host runs
# `zelcat --listen`, the connecting host `zelcat --id` with SIZE MiB of random
# data, which must arrive byte for byte. Prints a markdown report: which pairs
# connect, the median connect time (zel_connect to ZEL_EVENT_CONNECTED, both
# nodes ready: NAT type known, a pooled socket), the path taken, and for each
# failed session what the NAT routers recorded (conntrack entries of the two
# sockets, and the unsolicited datagrams the routers dropped), so failures
# are explained from what happened.
#
# Usage: punch_matrix.sh [--rounds N] [--size MIB] [--turn] ZELCAT_COMMAND...
# A long run (about 15 minutes with 3 rounds); not part of ctest.
# --turn: coturn is a TURN server too (long-term credentials), and every pair
# runs a second time with both nodes given it; the report gets a relay
# column (sessions and path with TURN) beside the direct-only results.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/netlab.sh"
. "$here/zelcat_pair.sh"
rounds=3
size=16
turn=0
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --turn) turn=1; shift ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--rounds N] [--size MIB] [--turn] ZELCAT_COMMAND..." >&2; exit 2; }
zelcat=("$@")
netlab_test_init matrix >&2
# The lab's own throw-away credentials (a setting of this script).
turn_cred=${MATRIX_TURN_CRED:-kest:lab-turn-secret:kest.lab}
[ $turn = 1 ] && export NETLAB_TURN=$turn_cred
modes=(direct)
[ $turn = 1 ] && modes+=(relay)
# MATRIX_MODES="relay" runs only the sessions with TURN (the direct column
# then reads 0/0).
[ -n "${MATRIX_MODES:-}" ] && read -ra modes <<<"$MATRIX_MODES"

netlab_up p1:public p2:public c1:cone c2:cone s1:symmetric s2:symmetric >&2
rc=$?
[ $rc = "$NETLAB_SKIP" ] && exit "$NETLAB_SKIP"
[ $rc = 0 ] || { echo "the lab did not come up" >&2; exit 1; }
[ -f "$NETLAB_STATE/kest-signal.out" ] || { echo "kest-signal is not built" >&2; exit 1; }
head -c $((size * 1024 * 1024)) /dev/urandom >"$NETLAB_STATE/in.bin"

kinds=(public cone symmetric)
host_of() { echo "${1:0:1}$2"; }  # kind, 1 (connecting) or 2 (answering)

# Unsolicited datagrams a router dropped so far (its wan INPUT drop rule).
drops() {
  local kind=$1 host=$2
  [ "$kind" = public ] && { echo -; return; }
  ip netns exec "$(netlab_ns "${host}gw")" iptables -L INPUT -v -x -n | awk '$3 == "DROP" { print $1 }'
}

# The router's conntrack entries of one host socket: "to DST:DPORT as
# PUBLIC:MAPPED [UNREPLIED]" per flow.
flows() {
  local kind=$1 host=$2 addr=$3 port=$4
  [ "$kind" = public ] && return
  ip netns exec "$(netlab_ns "${host}gw")" cat /proc/net/nf_conntrack 2>/dev/null | awk -v a="$addr" -v p="$port" '
    $3 == "udp" {
      n = 0; unreplied = ($0 ~ /UNREPLIED/)
      for (i = 1; i <= NF; i++) if (split($i, kv, "=") == 2) { k = kv[1] "#" (++seen[kv[1]]); v[k] = kv[2] }
      if (v["src#1"] == a && v["sport#1"] == p)
        printf "to %s:%s as %s:%s%s\n", v["dst#1"], v["dport#1"], v["dst#2"], v["dport#2"], unreplied ? " [UNREPLIED]" : ""
      delete seen; delete v
    }'
}

local_socket() {  # err file -> "addr port" of the node's own socket
  zelcat_field "$1" "local candidates" | awk '{ split($1, a, ":"); print a[1], a[2] }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A cell path times
details=()
for mode in "${modes[@]}"; do
if [ "$mode" = relay ]; then export ZELCAT_PAIR_TURN=$turn_cred; else unset ZELCAT_PAIR_TURN; fi
m=""
[ "$mode" = relay ] && m="relay:"
for ck in "${kinds[@]}"; do
  for lk in "${kinds[@]}"; do
    conn=$(host_of "$ck" 1)
    lis=$(host_of "$lk" 2)
    ok=0
    : >"$NETLAB_STATE/times"
    for ((r = 1; r <= rounds; r++)); do
      out="$NETLAB_STATE/$mode-$ck-$lk-$r"
      dc0=$(drops "$ck" "$conn")
      dl0=$(drops "$lk" "$lis")
      echo "matrix: $mode, $ck ($conn) -> $lk ($lis), round $r" >&2
      if zelcat_pair "$lis" "$conn" "$NETLAB_STATE/in.bin" "$out" 150; then
        ok=$((ok + 1))
        zelcat_field "$out/connect.err" "connect time" | sed 's/ ms//' >>"$NETLAB_STATE/times"
        path[$m$ck-$lk]=$(zelcat_field "$out/connect.err" path)
        [ -n "$m" ] && path[$m$ck-$lk]+=" / $(zelcat_field "$out/listen.err" path)"
        continue
      fi
      # What the routers saw of this session's two sockets.
      read -r caddr cport < <(local_socket "$out/connect.err")
      read -r laddr lport < <(local_socket "$out/listen.err")
      {
        echo "- ${m:+with TURN: }$ck -> $lk, round $r: $(cat "$out/result")"
        echo "  - connecting host $conn: $(zelcat_field "$out/connect.err" ready | sed 's/ after.*//'), advertised $(zelcat_field "$out/connect.err" "local candidates")"
        echo "  - answering host $lis: $(zelcat_field "$out/listen.err" ready | sed 's/ after.*//'), advertised $(zelcat_field "$out/listen.err" "local candidates")"
        echo "  - $conn's router, flows of $caddr:$cport: $(flows "$ck" "$conn" "$caddr" "$cport" | paste -sd ';' | sed 's/;/; /g')"
        echo "  - $lis's router, flows of $laddr:$lport: $(flows "$lk" "$lis" "$laddr" "$lport" | paste -sd ';' | sed 's/;/; /g')"
        echo "  - unsolicited datagrams dropped during the session: $conn's router $(( $(drops "$ck" "$conn" | sed 's/-/0/') - $(echo "$dc0" | sed 's/-/0/') )), $lis's router $(( $(drops "$lk" "$lis" | sed 's/-/0/') - $(echo "$dl0" | sed 's/-/0/') ))"
      } >>"$NETLAB_STATE/failures"
    done
    cell[$m$ck-$lk]="$ok/$rounds"
    times[$m$ck-$lk]=$(median <"$NETLAB_STATE/times")
  done
done
done

echo "## Punching matrix ($(date -u +%Y-%m-%d), $rounds rounds per pair, $size MiB per session)"
echo
echo "Rows: the connecting side (zelcat --id); columns: the answering side (zelcat --listen)."
echo "Cells: sessions that connected and delivered every byte / sessions; median connect time."
echo
echo "| connecting \\ answering | public | cone | symmetric |"
echo "|---|---|---|---|"
for ck in "${kinds[@]}"; do
  row="| $ck |"
  for lk in "${kinds[@]}"; do
    t=${times[$ck-$lk]:--}
    row+=" ${cell[$ck-$lk]:-not run}$([ "$t" != - ] && echo ", $t ms") |"
  done
  echo "$row"
done
echo
echo "Paths taken (last good session, as the connecting side saw it):"
echo
for ck in "${kinds[@]}"; do
  for lk in "${kinds[@]}"; do
    [ -n "${path[$ck-$lk]:-}" ] && echo "- $ck -> $lk: ${path[$ck-$lk]}"
  done
done
if [ -s "$NETLAB_STATE/failures" ]; then
  echo
  echo "Failed sessions, with what the routers recorded:"
  echo
  cat "$NETLAB_STATE/failures"
fi
if [ $turn = 1 ]; then
  echo
  echo "## With a TURN server (relay column)"
  echo
  echo "Both nodes given the lab's coturn as TURN server (long-term credentials)."
  echo "Cells: sessions that connected and delivered every byte / sessions; median connect time."
  echo
  echo "| connecting -> answering | direct only | relay (with TURN) | path with TURN (connecting side / answering side) |"
  echo "|---|---|---|---|"
  for ck in "${kinds[@]}"; do
    for lk in "${kinds[@]}"; do
      t=${times[$ck-$lk]:--}
      rt=${times[relay:$ck-$lk]:--}
      echo "| $ck -> $lk | ${cell[$ck-$lk]:-not run}$([ "$t" != - ] && echo ", $t ms") | ${cell[relay:$ck-$lk]:-not run}$([ "$rt" != - ] && echo ", $rt ms") | ${path[relay:$ck-$lk]:--} |"
    done
  done
fi

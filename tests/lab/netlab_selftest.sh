#!/usr/bin/env bash
# Lab test, uses the namespace lab (tests/lab/netlab.sh; needs root): the lab
# itself. Bad host lists are refused before anything is made; loss of 1.0 on
# a router stops all STUN traffic (zelcat reports Blocked, exit 1); a rate
# limit puts tbf on both ends of a host's link; `down` stops coturn and
# deletes exactly the lab's namespaces, not another namespace beside them.
# Arguments: the zelcat command. Exit 0 pass, 1 fail, 77 skipped.
#
# With --delay instead, the delay verb alone (needs the netdelay emulator,
# NETLAB_NETDELAY or the build's; skipped without it): bad delays are
# refused; ping RTT from a cone host to a public one rises by about 2 x D with
# D on the host's router, and by about 4 x D with D on both ends; removing it
# takes the rule away and stops the emulator, and `down` stops the other.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/netlab.sh"
[ $# -gt 0 ] || { echo "usage: $0 ZELCAT_COMMAND... | $0 --delay" >&2; exit 2; }
netlab_test_init self
bystander=""
netlab_test_cleanup() {
  [ -n "$bystander" ] && ip netns del "$bystander" 2>/dev/null
  return 0
}
fail=0
expect() { if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; fail=1; fi; }

# Least RTT in ms of 10 pings from host a to ADDRESS (the least: the
# machine is shared, and load only ever adds).
min_rtt() {
  netlab_exec a ping -n -c 10 -i 0.05 -W 2 "$1" 2>/dev/null \
    | sed -n 's|^rtt min/avg/max/mdev = \([0-9.]*\)/.*|\1|p'
}

# Whether RTT rose from BEFORE to AFTER by at least WANT - 1 ms and at most
# WANT + 15 ms.
rose_by() {  # before after want
  awk -v b="$1" -v a="$2" -v w="$3" 'BEGIN { d = a - b; exit !(b != "" && a != "" && d >= w - 1 && d <= w + 15) }'
}

delay_case() {
  command -v ping >/dev/null || { echo "SKIPPED: the delay case needs ping (iputils-ping, scripts/setup)"; exit "$NETLAB_SKIP"; }
  local emu
  emu=$(_netlab_netdelay)
  [ -x "$emu" ] || { echo "SKIPPED: the delay emulator is not built ($emu)"; exit "$NETLAB_SKIP"; }
  netlab_up --signal /dev/null/none a:cone b:public 2>/dev/null
  local rc=$?
  [ $rc = "$NETLAB_SKIP" ] && exit "$NETLAB_SKIP"
  [ $rc = 0 ] || { echo "FAIL: the lab did not come up"; exit 1; }
  local b d=20 base one both acc pids bad
  b=$(netlab_addr b)
  for bad in -1 abc 10001 1.5 ""; do
    netlab_delay a "$bad" >/dev/null 2>&1
    rc=$?
    expect "delay refuses '$bad'" "[ $rc = 2 ] && [ ! -f \"\$NETLAB_STATE/delay.a\" ]"
  done
  base=$(min_rtt "$b")
  netlab_delay a "$d" || { echo "FAIL: delay a $d"; exit 1; }
  one=$(min_rtt "$b")
  echo "RTT: ${base:-?} ms, ${one:-?} ms with $d ms on a's router"
  expect "RTT rises by 2 x $d ms through a delayed router" "rose_by '$base' '$one' $((2 * d))"
  netlab_delay b "$d" || { echo "FAIL: delay b $d"; exit 1; }
  both=$(min_rtt "$b")
  echo "RTT: ${both:-?} ms with $d ms on a's router and on b"
  expect "RTT rises by 4 x $d ms with both ends delayed" "rose_by '$base' '$both' $((4 * d))"
  pids=$(cat "$NETLAB_STATE/pids")
  local apid
  read -r apid _ <"$NETLAB_STATE/delay.a"
  acc=$(netlab_delay a 0)
  echo "$acc"
  expect "removing prints the emulator's accuracy" "[[ \"\$acc\" == 'netdelay: queue '*' packets '* ]]"
  expect "removing takes the rule away" \
    "! ip netns exec \"\$(netlab_ns agw)\" iptables -t mangle -S FORWARD | grep -q NFQUEUE"
  expect "removing stops the emulator" "! kill -0 $apid 2>/dev/null && ! grep -qx $apid \"\$NETLAB_STATE/pids\""
  one=$(min_rtt "$b")
  expect "RTT falls back to b's delay alone" "rose_by '$base' '$one' $((2 * d))"
  netlab_down
  local p left=0
  for p in $pids; do kill -0 "$p" 2>/dev/null && left=1; done
  expect "down stops every emulator" "[ $left = 0 ]"
  [ $fail = 0 ] && echo "PASS"
  exit $fail
}
[ "$1" = --delay ] && delay_case
zelcat=("$@")

for bad in "a:nat" "Upper:cone" "srv:public" "waytoolongname:cone" ""; do
  netlab_up $bad >/dev/null 2>&1
  rc=$?
  [ $rc = "$NETLAB_SKIP" ] && { echo "SKIPPED: the namespace lab needs root"; exit "$NETLAB_SKIP"; }
  expect "up refuses '$bad'" "[ $rc = 2 ] && [ ! -s \"\$NETLAB_STATE/namespaces\" ]"
done

netlab_up a:cone b:public
rc=$?
[ $rc = "$NETLAB_SKIP" ] && exit "$NETLAB_SKIP"
[ $rc = 0 ] || { echo "FAIL: the lab did not come up"; exit 1; }
prefix=$(cat "$NETLAB_STATE/prefix")
bystander="${prefix%-}x-a"
ip netns add "$bystander"

expect "addresses" "[ \"\$(netlab_addr a)\" = 10.0.1.2 ] && [ \"\$(netlab_addr b)\" = 198.51.100.102 ]"
netlab_loss a 1.0
netlab_exec a env KEST_STUN_SERVERS="$NETLAB_STUN_PRIMARY:3478" "${zelcat[@]}" --nat >"$NETLAB_STATE/a.out" 2>&1
rc=$?
cat "$NETLAB_STATE/a.out"
expect "loss 1.0 blocks STUN" "[ $rc = 1 ] && grep -qx 'nat type: 8 Blocked' \"\$NETLAB_STATE/a.out\""

netlab_rate b 1mbit
expect "rate on the host's uplink" \
  "ip netns exec \"\$(netlab_ns b)\" tc qdisc show dev eth0 | grep -q 'tbf.*rate 1Mbit'"
expect "rate on the bridge side" \
  "ip netns exec \"\$(netlab_ns inet)\" tc qdisc show dev h2 | grep -q 'tbf.*rate 1Mbit'"

turn_pid=$(head -n1 "$NETLAB_STATE/pids")
ours=$(cat "$NETLAB_STATE/namespaces")
netlab_down
expect "coturn stopped" "! kill -0 $turn_pid 2>/dev/null"
left=0
for ns in $ours; do ip netns list | awk '{print $1}' | grep -qx "$ns" && left=1; done
expect "the lab's namespaces are gone" "[ $left = 0 ]"
expect "another namespace is left alone" "ip netns list | awk '{print \$1}' | grep -qx \"$bystander\""
[ $fail = 0 ] && echo "PASS"
exit $fail

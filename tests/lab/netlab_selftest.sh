#!/usr/bin/env bash
# Lab test, uses the namespace lab (tests/lab/netlab.sh; needs root): the lab
# itself. Bad host lists are refused before anything is made; loss of 1.0 on
# a router stops all STUN traffic (zelcat reports Blocked, exit 1); a rate
# limit puts tbf on both ends of a host's link; `down` stops coturn and
# deletes exactly the lab's namespaces, not another namespace beside them.
# Arguments: the zelcat command. Exit 0 pass, 1 fail, 77 skipped.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/netlab.sh"
[ $# -gt 0 ] || { echo "usage: $0 ZELCAT_COMMAND..." >&2; exit 2; }
zelcat=("$@")
netlab_test_init self
bystander=""
netlab_test_cleanup() {
  [ -n "$bystander" ] && ip netns del "$bystander" 2>/dev/null
  return 0
}
fail=0
expect() { if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; fail=1; fi; }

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

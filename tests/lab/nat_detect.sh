#!/usr/bin/env bash
# Lab test, uses the namespace lab (tests/lab/netlab.sh; needs root): NAT
# detection with `zelcat --nat` against a real coturn gives 0 (Open-FullCone)
# on a public host, 5 (PortRestricted) behind a MASQUERADE router and 7
# (Symmetric, with a prediction port) behind a --random-fully router.
# Arguments: the zelcat command (with an emulator in front when cross-built).
# Exit 0 pass, 1 fail, 77 skipped.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/netlab.sh"
[ $# -gt 0 ] || { echo "usage: $0 ZELCAT_COMMAND..." >&2; exit 2; }
zelcat=("$@")
netlab_test_init nat
pids=()
netlab_test_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
}

netlab_up pub:public cone:cone sym:symmetric
rc=$?
[ $rc = "$NETLAB_SKIP" ] && exit "$NETLAB_SKIP"
[ $rc = 0 ] || { echo "FAIL: the lab did not come up"; exit 1; }

# The three detections run side by side (a cone's takes 10 s: two requests
# go unanswered for 5 s each).
for h in pub cone sym; do
  netlab_exec "$h" env KEST_STUN_SERVERS="$NETLAB_STUN_PRIMARY:3478" "${zelcat[@]}" --nat \
    >"$NETLAB_STATE/$h.out" 2>"$NETLAB_STATE/$h.err" &
  pids+=($!)
done
status=()
for p in "${pids[@]}"; do
  wait "$p"
  status+=($?)
done
pids=()

fail=0
field() { sed -n "s/^$2: //p" "$NETLAB_STATE/$1.out"; }
check() {  # host, index, expected type line, public address
  local h=$1 st=$2 type=$3 public=$4
  echo "--- $h (exit $st)"
  cat "$NETLAB_STATE/$h.out" "$NETLAB_STATE/$h.err"
  [ "$st" = 0 ] || { echo "FAIL: $h: zelcat exit $st"; fail=1; }
  [ "$(field "$h" "nat type")" = "$type" ] || { echo "FAIL: $h: expected nat type '$type'"; fail=1; }
  [ "$(field "$h" "public address" | cut -d: -f1)" = "$public" ] || { echo "FAIL: $h: expected public address $public"; fail=1; }
}
check pub "${status[0]}" "0 Open-FullCone" "$(netlab_addr pub)"
[ "$(field pub "public address")" = "$(field pub "local address")" ] || { echo "FAIL: pub: public and local address differ"; fail=1; }
check cone "${status[1]}" "5 PortRestricted" 198.51.100.2
[ "$(field cone "prediction port")" = 0 ] || { echo "FAIL: cone: a prediction port"; fail=1; }
check sym "${status[2]}" "7 Symmetric" 198.51.100.3
pred=$(field sym "prediction port")
pub_port=$(field sym "public address" | cut -d: -f2)
if [ -z "$pred" ] || [ "$pred" = 0 ] || [ "$pred" = "$pub_port" ]; then
  echo "FAIL: sym: expected a prediction port other than 0 and the public port $pub_port, got '$pred'"
  fail=1
fi
[ $fail = 0 ] && echo "PASS"
exit $fail

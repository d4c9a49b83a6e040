#!/usr/bin/env bash
# Lab test, uses the namespace lab (tests/lab/netlab.sh; needs root): two
# hosts behind port-restricted cone routers (MASQUERADE) that drop 5% of UDP
# at random, both of them, connect by node id through kest-signal, punch a
# path and pipe 16 MiB through zelcat over KCP; the listener must write the
# same bytes.
# Arguments: the zelcat command (with an emulator in front when cross-built).
# Exit 0 pass, 1 fail, 77 skipped.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/netlab.sh"
. "$here/zelcat_pair.sh"
[ $# -gt 0 ] || { echo "usage: $0 ZELCAT_COMMAND..." >&2; exit 2; }
zelcat=("$@")
netlab_test_init punchloss

netlab_up a:cone b:cone
rc=$?
[ $rc = "$NETLAB_SKIP" ] && exit "$NETLAB_SKIP"
[ $rc = 0 ] || { echo "FAIL: the lab did not come up"; exit 1; }
[ -f "$NETLAB_STATE/kest-signal.out" ] || { echo "FAIL: kest-signal is not built (build/lab/signal)"; exit 1; }

netlab_loss a 0.05
netlab_loss b 0.05
head -c $((16 * 1024 * 1024)) /dev/urandom >"$NETLAB_STATE/in.bin"
# A lost STUN answer makes a node try the next server: the same one again.
ZELCAT_PAIR_STUN_COPIES=4
start=$SECONDS
zelcat_pair b a "$NETLAB_STATE/in.bin" "$NETLAB_STATE/pair" 150
ok=$?
echo "--- listener (b)"; cat "$NETLAB_STATE/pair/listen.err"
echo "--- connector (a)"; cat "$NETLAB_STATE/pair/connect.err"
echo "result: $(cat "$NETLAB_STATE/pair/result") ($((SECONDS - start)) s)"
if [ $ok = 0 ]; then
  echo "PASS: 16 MiB intact over cone x cone with 5% loss on both routers"
  exit 0
fi
echo "FAIL"
exit 1

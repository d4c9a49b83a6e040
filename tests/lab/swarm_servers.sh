#!/usr/bin/env bash
# Lab test, uses the namespace lab (tests/lab/netlab.sh, tests/lab/swarmlab.sh;
# needs root): kest-signal and kest-tracker are stopped in the middle of a
# transfer from a public seed to two leechers behind cone NATs and started
# again (with empty state). Both leechers complete, and so does a third one
# admitted after the restart, which can find and reach the others only
# through the restarted servers (the nodes announce themselves again).
# Arguments: KESTD KESTCTL KEST-SIGNAL KEST-TRACKER KEST-API.
# Exit 0 pass, 1 fail, 77 skipped.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/netlab.sh"
. "$here/swarmlab.sh"
[ $# = 5 ] || { echo "usage: $0 KESTD KESTCTL KEST-SIGNAL KEST-TRACKER KEST-API" >&2; exit 2; }
swarm_test_start swarmsrv "$@" seed:public a:cone b:cone c:cone

fail() { swarm_dump seed a b c; echo "FAIL: $*"; exit 1; }
netlab_rate seed "${SWARM_RATE:-8mbit}"
swarm_torrent servers.bin "${SWARM_MIB:-4}"
swarm_seed seed || fail "the seed did not start"
swarm_wait_progress 60 100 seed || fail "the seed did not check its data"
swarm_leech a && swarm_leech b || fail "a leecher was not admitted"
swarm_wait_progress 120 10 a b || fail "the transfer did not start"
p_a=$(swarm_progress a) p_b=$(swarm_progress b)
echo "stopping kest-signal and kest-tracker at a=$p_a % b=$p_b %"
swarm_stop_server signal
swarm_stop_server tracker
sleep 3
swarm_start_server signal && swarm_start_server tracker || fail "the servers did not start again"
awk -v a="$p_a" -v b="$p_b" 'BEGIN { exit !(a < 100 || b < 100) }' || fail "the transfer had ended before the restart"
swarm_leech c || fail "c was not admitted"
swarm_wait_progress 240 100 a b c || fail "not every leecher completed"
for h in a b c; do
  swarm_verify "$h" || fail "$h: the data differs"
  echo "$h: the data matches"
done
echo "PASS: every leecher completed across a restart of kest-signal and kest-tracker"
exit 0

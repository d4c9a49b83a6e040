#!/usr/bin/env bash
# Lab test, uses the namespace lab (tests/lab/netlab.sh, tests/lab/swarmlab.sh;
# needs root): the only seed and the leecher are both behind symmetric NATs
# that randomise their ports, so no punched path exists between them, and
# both routers drop 5% of UDP. coturn is a TURN server with long-term
# credentials, both nodes are given it, and the leecher must end with the data
# byte for byte, the path running through a relay.
# Arguments: KESTD KESTCTL KEST-SIGNAL KEST-TRACKER KEST-API.
# Exit 0 pass, 1 fail, 77 skipped.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/netlab.sh"
. "$here/swarmlab.sh"
[ $# = 5 ] || { echo "usage: $0 KESTD KESTCTL KEST-SIGNAL KEST-TRACKER KEST-API" >&2; exit 2; }
# The lab's own throw-away credentials, "user:password:realm".
export NETLAB_TURN=${SWARM_TURN_CRED:-kest:lab-turn-secret:kest.lab}
cred=${NETLAB_TURN%:*}
swarm_test_start swarmturn "$@" seed:symmetric leech:symmetric
SWARM_NODE_ENV=("KEST_TURN_SERVER=$NETLAB_STUN_PRIMARY:3478" "KEST_TURN_USER=${cred%%:*}" "KEST_TURN_PASS=${cred#*:}")

for h in seed leech; do netlab_loss "$h" 0.05; done
swarm_torrent swarm.bin "${SWARM_MIB:-4}"
start=$SECONDS
swarm_seed seed || { swarm_dump seed; echo "FAIL: the seed did not start"; exit 1; }
swarm_wait_progress 60 100 seed || { swarm_dump seed; echo "FAIL: the seed did not check its data"; exit 1; }
swarm_leech leech || { swarm_dump leech; echo "FAIL: the leecher was not admitted"; exit 1; }
ok=1
swarm_wait_progress 300 100 leech || ok=0
if swarm_verify leech; then echo "leech: the data matches"; else ok=0; echo "FAIL: leech: the data differs"; fi
# The path must be the relay: a direct one cannot exist between these NATs.
# The nodes are stopped first, so that their logs are complete.
swarm_stop leech >/dev/null
swarm_stop seed >/dev/null
relayed=$(cat "$(_swarm_dir seed)/out.log" "$(_swarm_dir leech)/out.log" 2>/dev/null | grep -c 'up: relay')
echo "relayed paths: $relayed"
[ "$relayed" -gt 0 ] || { ok=0; echo "FAIL: no path ran through the relay"; }
if [ $ok = 1 ]; then
  echo "PASS: a symmetric leecher completes from a symmetric seed through TURN with 5% loss ($((SECONDS - start)) s)"
  exit 0
fi
swarm_dump seed leech
echo "FAIL"
exit 1

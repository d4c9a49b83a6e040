#!/usr/bin/env bash
# Lab test, uses the namespace lab (tests/lab/netlab.sh, tests/lab/swarmlab.sh;
# needs root): one seed on a public host and three leechers, behind a cone
# NAT, a symmetric NAT and a second cone NAT, every router dropping 5% of UDP.
# Each leecher is admitted by info hash (the .torrent comes from kest-api),
# and every one of them must end with the data byte for byte.
# Arguments: KESTD KESTCTL KEST-SIGNAL KEST-TRACKER KEST-API.
# Exit 0 pass, 1 fail, 77 skipped.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/netlab.sh"
. "$here/swarmlab.sh"
[ $# = 5 ] || { echo "usage: $0 KESTD KESTCTL KEST-SIGNAL KEST-TRACKER KEST-API" >&2; exit 2; }
swarm_test_start swarmnat "$@" seed:public cone:cone sym:symmetric cone2:cone

leechers=(cone sym cone2)
for h in "${leechers[@]}"; do netlab_loss "$h" 0.05; done
swarm_torrent swarm.bin "${SWARM_MIB:-4}"
start=$SECONDS
swarm_seed seed || { swarm_dump seed; echo "FAIL: the seed did not start"; exit 1; }
swarm_wait_progress 60 100 seed || { swarm_dump seed; echo "FAIL: the seed did not check its data"; exit 1; }
for h in "${leechers[@]}"; do
  swarm_leech "$h" || { swarm_dump "$h"; echo "FAIL: $h was not admitted"; exit 1; }
done
ok=1
swarm_wait_progress 240 100 "${leechers[@]}" || ok=0
for h in "${leechers[@]}"; do
  if swarm_verify "$h"; then echo "$h: the data matches"; else ok=0; echo "FAIL: $h: the data differs"; fi
done
if [ $ok = 1 ]; then
  echo "PASS: 3 leechers (cone, symmetric, cone) complete from a public seed with 5% loss ($((SECONDS - start)) s)"
  exit 0
fi
swarm_dump seed "${leechers[@]}"
echo "FAIL"
exit 1

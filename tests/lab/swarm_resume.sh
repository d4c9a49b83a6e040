#!/usr/bin/env bash
# Lab test, uses the namespace lab (tests/lab/netlab.sh, tests/lab/swarmlab.sh;
# needs root): a leecher behind a cone NAT is killed with SIGKILL half-way
# through its download, then started again with the same folder and admitted
# again. It must complete byte for byte without fetching again the pieces it
# already had: the bytes it reports downloaded after the restart (its machine
# report) stay within what was missing at the kill, plus a small margin for
# the pieces that were in flight or still in buffers.
# Arguments: KESTD KESTCTL KEST-SIGNAL KEST-TRACKER KEST-API.
# Exit 0 pass, 1 fail, 77 skipped.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/netlab.sh"
. "$here/swarmlab.sh"
[ $# = 5 ] || { echo "usage: $0 KESTD KESTCTL KEST-SIGNAL KEST-TRACKER KEST-API" >&2; exit 2; }
swarm_test_start swarmresume "$@" seed:public leech:cone

fail() { swarm_dump seed leech; echo "FAIL: $*"; exit 1; }
mib=${SWARM_MIB:-4}
size=$((mib * 1024 * 1024))
# The seed's link is slowed down so that half-way lasts long enough to be
# caught by polling.
netlab_rate seed "${SWARM_RATE:-8mbit}"
swarm_torrent resume.bin "$mib"
swarm_seed seed || fail "the seed did not start"
swarm_wait_progress 60 100 seed || fail "the seed did not check its data"
swarm_leech leech || fail "the leecher was not admitted"

at_kill=""
limit=$(($(swarm_scale 180) * 5))
for ((t = 0; t < limit; t++)); do
  p=$(swarm_progress leech)
  if awk -v p="${p:-0}" 'BEGIN { exit !(p >= 35) }'; then at_kill=$p; break; fi
  sleep 0.2
done
[ -n "$at_kill" ] || fail "the leecher did not reach 35 %"
swarm_kill leech
echo "killed the leecher with SIGKILL at $at_kill %"
awk -v p="$at_kill" 'BEGIN { exit !(p <= 80) }' || fail "the leecher was at $at_kill % when killed, not half-way"

swarm_node leech || fail "the leecher did not start again"
swarm_down leech || fail "the leecher was not admitted again"
swarm_wait_progress 240 100 leech || fail "the restarted leecher did not complete"
swarm_verify leech || fail "the data differs"
echo "leech: the data matches"

# A machine report posted after the completion gives the bytes downloaded
# since the restart (no resume file survived the SIGKILL, so the count
# started at 0).
swarm_next_report leech || fail "no machine report after the completion"
got=$(swarm_report_field leech p) || fail "no downloaded figure in the leecher's report"
missing=$(awk -v s="$size" -v p="$at_kill" 'BEGIN { printf "%d", s * (100 - p) / 100 }')
# In flight at the kill: the piece being written and the stream buffers,
# a few 64 KiB pieces; blocks sent twice near the end. 10 % covers both.
allowed=$((missing + size / 10))
echo "after the restart the leecher downloaded $got bytes; $missing were missing at the kill (allowed $allowed)"
[ "$got" -gt 0 ] || fail "the restarted leecher reports nothing downloaded"
[ "$got" -le "$allowed" ] || fail "the restarted leecher fetched again pieces it already had ($got > $allowed bytes)"
echo "PASS: killed at $at_kill %, restarted, completed with $got bytes fetched of $size"
exit 0

#!/usr/bin/env bash
# Lab test, uses the namespace lab (tests/lab/netlab.sh, tests/lab/swarmlab.sh;
# needs root): a leecher behind a cone NAT completes from a public seed; the
# seed is then stopped, and a fresh leecher behind another cone NAT, which can
# reach only the first leecher, completes from it byte for byte. The first
# leecher's machine report shows it uploaded the whole content.
# Arguments: KESTD KESTCTL KEST-SIGNAL KEST-TRACKER KEST-API.
# Exit 0 pass, 1 fail, 77 skipped.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/netlab.sh"
. "$here/swarmlab.sh"
[ $# = 5 ] || { echo "usage: $0 KESTD KESTCTL KEST-SIGNAL KEST-TRACKER KEST-API" >&2; exit 2; }
swarm_test_start swarmreseed "$@" seed:public a:cone b:cone

fail() { swarm_dump seed a b; echo "FAIL: $*"; exit 1; }
mib=${SWARM_MIB:-4}
swarm_torrent reseed.bin "$mib"
swarm_seed seed || fail "the seed did not start"
swarm_wait_progress 60 100 seed || fail "the seed did not check its data"
swarm_leech a || fail "a was not admitted"
swarm_wait_progress 180 100 a || fail "a did not complete"
swarm_verify a || fail "a: the data differs"
echo "a: the data matches; stopping the seed"
swarm_stop seed || fail "the seed did not stop cleanly"
# From here a is the only node that holds the data.
swarm_leech b || fail "b was not admitted"
swarm_wait_progress 180 100 b || fail "b did not complete from a"
swarm_verify b || fail "b: the data differs"
echo "b: the data matches"
swarm_next_report a || fail "no machine report from a after b completed"
up=$(swarm_report_field a v) || fail "no uploaded figure in a's report"
echo "a reports $up bytes uploaded"
[ "$up" -ge $((mib * 1024 * 1024)) ] || fail "a uploaded less than the content ($up bytes)"
echo "PASS: a completed node seeded a fresh leecher that reached only it"
exit 0

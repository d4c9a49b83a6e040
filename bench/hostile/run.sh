#!/usr/bin/env bash
# Hostile parties against a whole node, in the demo's loopback swarm:
#  1. an offer flood against the seed, run with a descriptor limit of 64:
#     400 offers whose set-ups fail, at 20 a second, then a burst of 2000
#     offers whose set-ups linger; the seed's thread count is sampled, and
#     the swarm must still complete from it;
#  2. a TCP peer that floods the seed with requests while choked and reads
#     nothing, for up to 40 s: it must be dropped, and the seed's RSS must
#     rise by less than 16 MiB;
#  3. 200 TCP peers that handshake with the seed and then only keep alive
#     (a refused one tries again after 30 s), with the seed's own descriptor
#     limit and with 64: after 65 s an honest TCP peer must get a block.
# BUILD_DIR (build) holds the nodes and servers, say an ASan build, whose
# reports end a node with a failure; FLOOD_BUILD (build) holds offer_flood.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build}
FLOOD=$(cd "${FLOOD_BUILD:-build}" && pwd)/bench/hostile/offer_flood
[ -x "$FLOOD" ] || { echo "run.sh: build offer_flood first ($FLOOD)" >&2; exit 1; }
export FLOOD ROOT
export DEMO_SIZE_MIB=${DEMO_SIZE_MIB:-16} DEMO_LEECHERS=${DEMO_LEECHERS:-2} DEMO_NO_BUILD=1 BUILD_DIR

echo "== offer flood against the seed (descriptor limit 64)"
DEMO_SEED_NOFILE=64 DEMO_DURING='
  threads() { ls /proc/$DEMO_SEED_PID/task 2>/dev/null | wc -l; }
  base=$(threads) most=$base
  ( while kill -0 $DEMO_SEED_PID 2>/dev/null; do threads; sleep 0.2; done ) >"$DEMO_WORK/threads.log" &
  sampler=$!
  "$FLOOD" "$DEMO_SIGNAL_PORT" "$DEMO_SEED_MAC" 400 20 15 4 &&
  "$FLOOD" "$DEMO_SIGNAL_PORT" "$DEMO_SEED_MAC" 2000 0 3 4
  rc=$?
  sleep 2
  kill $sampler 2>/dev/null || true
  most=$(sort -n "$DEMO_WORK/threads.log" | tail -n 1)
  echo "offer flood: seed threads $base before, $most at most"
  kill -0 $DEMO_SEED_PID || { echo "offer flood: the seed died"; exit 1; }
  exit $rc
' scripts/demo

echo "== requests while choked against the seed"
DEMO_DURING='python3 "$ROOT/bench/hostile/choked_flood.py" "$DEMO_SEED_ENGINE_PORT" "$DEMO_HASH" "$DEMO_SEED_PID" 40' \
  scripts/demo

for nofile in "" 64; do
  echo "== 200 idle peers against the seed, an honest one after 65 s (descriptor limit ${nofile:-as given})"
  DEMO_SEED_NOFILE=$nofile \
    DEMO_DURING='python3 "$ROOT/bench/hostile/idle_peers.py" "$DEMO_SEED_ENGINE_PORT" "$DEMO_HASH" "$DEMO_SEED_PID" 200 65 30' \
    scripts/demo
done

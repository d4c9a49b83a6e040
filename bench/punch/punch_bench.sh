#!/usr/bin/env bash
# Connection library figures in the namespace lab (tests/lab/netlab.sh; needs
# root): the node under measurement sits behind a cone router (m); three
# answering nodes run on a public host (p), one behind a second cone (q).
#   connect: time from zel_connect to ZEL_EVENT_CONNECTED, pooled and not,
#            to p (cone x public) and q (cone x cone), ROUNDS each (the
#            lab's links have no delay: sch_netem is missing here);
#   idle:    the node's CPU over SECONDS without connections, then holding
#            three idle KCP connections (to p's nodes).
# Usage: punch_bench.sh [--rounds N] [--seconds S] BENCH_PUNCH_COMMAND...
# Prints the bench program's "bench:" lines. Exit 0, 1 failed, 77 skipped.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../tests/lab/netlab.sh"
rounds=7
seconds=60
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--rounds N] [--seconds S] BENCH_PUNCH_COMMAND..." >&2; exit 2; }
bench=("$@")
netlab_test_init punchbench >&2
pids=()
netlab_test_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
}

netlab_up m:cone p:public q:cone >&2
rc=$?
[ $rc = "$NETLAB_SKIP" ] && exit "$NETLAB_SKIP"
[ $rc = 0 ] || { echo "the lab did not come up" >&2; exit 1; }
[ -f "$NETLAB_STATE/kest-signal.out" ] || { echo "kest-signal is not built" >&2; exit 1; }
env_of=(KEST_STUN_SERVERS="$NETLAB_STUN_PRIMARY:3478" KEST_SIGNAL_HOST="$NETLAB_STUN_PRIMARY"
        KEST_SIGNAL_PORT="$NETLAB_SIGNAL_PORT")

serve() {  # host id
  netlab_bg "$1" env "${env_of[@]}" "${bench[@]}" serve --self "$2" --seconds 3600 \
    >"$NETLAB_STATE/serve-$2.out" 2>&1
  pids+=("$NETLAB_BG_PID")
}
wait_serving() {  # id
  local t
  for ((t = 0; t < 600; t++)); do
    grep -q '^bench: serving' "$NETLAB_STATE/serve-$1.out" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the node $1 did not start" >&2
  return 1
}
ids=(02:00:00:00:02:01 02:00:00:00:02:02 02:00:00:00:02:03)
for id in "${ids[@]}"; do serve p "$id"; done
serve q 02:00:00:00:03:01
for id in "${ids[@]}" 02:00:00:00:03:01; do wait_serving "$id" || exit 1; done

status=0
echo "bench: machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(date -u +%Y-%m-%d)"
echo "bench: --- connect (node m behind a cone; p public, q behind a cone)"
netlab_exec m env "${env_of[@]}" "${bench[@]}" connect --self 02:00:00:00:01:01 --rounds "$rounds" \
  "${ids[0]}" 02:00:00:00:03:01 || status=1
echo "bench: --- idle"
netlab_exec m env "${env_of[@]}" "${bench[@]}" idle --self 02:00:00:00:01:01 --seconds "$seconds" "${ids[@]}" \
  || status=1
exit $status

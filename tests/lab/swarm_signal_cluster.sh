#!/usr/bin/env bash
# Lab test, uses the namespace lab (tests/lab/netlab.sh, tests/lab/swarmlab.sh;
# needs root and redis-server): two kest-signal instances share one Redis
# behind a TCP load balancer. The balancer stands in for a real one (HAProxy,
# IPVS, a cloud balancer): on srv, iptables sends new connections to the
# fleet's one signaling address, 198.51.100.10:7600, to the instances on
# ports 7601 and 7602 in turn; when an instance dies, its entry is taken out,
# as a balancer's health check does. Nodes know only the one address.
#
# A public seed and two leechers behind cone NATs land on different
# instances and swarm a torrent. Then instance 1 is killed mid-swarm: its
# nodes reconnect (their own reconnect) through the balancer to instance 2
# and announce again; a third leecher, admitted afterwards, reaches them only
# through instance 2. Every leecher completes, byte for byte.
# Arguments: KESTD KESTCTL KEST-SIGNAL KEST-TRACKER KEST-API.
# Exit 0 pass, 1 fail, 77 skipped.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/netlab.sh"
. "$here/swarmlab.sh"
[ $# = 5 ] || { echo "usage: $0 KESTD KESTCTL KEST-SIGNAL KEST-TRACKER KEST-API" >&2; exit 2; }
REDIS=$(command -v redis-server) || { echo "SKIPPED: needs redis-server (scripts/setup)"; exit 77; }
swarm_test_start signalcluster "$@" seed:public a:cone b:cone c:cone

# swarm_up started the one kest-signal on :7600; the cluster replaces it.
swarm_stop_server signal
srv=$(netlab_ns srv)
LB_PORT=7600
declare -A INSTANCE_PID=()

fail() {
  swarm_dump seed a b c
  local i
  for i in 1 2; do echo "--- kest-signal instance $i"; tail -n 15 "$NETLAB_STATE/signal-$i.log"; done
  echo "FAIL: $*"
  exit 1
}

start_redis() {
  ip netns exec "$srv" "$REDIS" --bind "$SWARM_SRV" --port 6379 --save "" --appendonly no \
    --protected-mode no --dir "$NETLAB_STATE" --daemonize no >"$NETLAB_STATE/redis.log" 2>&1 &
  SWARM_SERVER_PID[redis]=$!
  _swarm_wait_tcp "$SWARM_SRV:6379"
}

start_instance() {  # 1 | 2
  local port=$((LB_PORT + $1))
  ip netns exec "$srv" "${SWARM_EMU[@]}" "$SWARM_SIGNAL" --bind "$SWARM_SRV" --port "$port" \
    --redis "$SWARM_SRV:6379" --instance-id "signal-$1" >>"$NETLAB_STATE/signal-$1.log" 2>&1 &
  INSTANCE_PID[$1]=$!
  SWARM_SERVER_PID[signal$1]=$!
  _swarm_wait_tcp "$SWARM_SRV:$port"
}

# The balancer: new connections to :7600 go to the instances in turn
# (statistic nth on the first packet of each connection, as conntrack keeps
# the rest on the same instance).
lb_rule() {  # -A | -D, instance, every, packet
  ip netns exec "$srv" iptables -t nat "$1" PREROUTING -p tcp -d "$SWARM_SRV" --dport "$LB_PORT" \
    -m statistic --mode nth --every "$3" --packet "$4" -j DNAT --to-destination "$SWARM_SRV:$((LB_PORT + $2))"
}
lb_up() {
  lb_rule -A 1 2 0 && lb_rule -A 2 1 0
}
lb_take_out_1() {
  lb_rule -D 1 2 0
}

announced_on() {  # instance host: the node has announced on that instance
  local mac
  mac=$(netlab_mac "$2")
  grep -q "^announce $mac from" "$NETLAB_STATE/signal-$1.log"
}

wait_announced() {  # seconds instance... host: waits for an announce on one of them
  local limit=$1 host=${*: -1} i t
  local -a on=("${@:2:$#-2}")
  for ((t = 0; t < $(swarm_scale "$limit") * 10; t++)); do
    for i in "${on[@]}"; do announced_on "$i" "$host" && return 0; done
    sleep 0.1
  done
  return 1
}

start_redis || fail "redis-server did not start"
start_instance 1 && start_instance 2 || fail "an instance did not start"
lb_up || fail "the balancer's rules were refused"

# Leechers slower than the seed, so that the kill falls mid-swarm.
netlab_rate seed "${SWARM_RATE:-8mbit}"
for h in a b; do netlab_rate "$h" "${SWARM_LEECH_RATE:-4mbit}"; done
swarm_torrent cluster.bin "${SWARM_MIB:-6}"
# One at a time, so that the balancer's turns put seed and b on instance 1
# and a on instance 2.
swarm_seed seed || fail "the seed did not start"
wait_announced 20 1 2 seed || fail "seed did not announce"
swarm_wait_progress 60 100 seed || fail "the seed did not check its data"
# A node connects to signaling when it gets its first task; a then b, so
# that the balancer's turns put a on instance 2 and b on instance 1.
swarm_leech a && swarm_leech b || fail "a leecher was not admitted"
for h in a b; do
  wait_announced 30 1 2 "$h" || fail "$h did not announce"
done
on1=() on2=()
for h in seed a b; do
  if announced_on 1 "$h"; then on1+=("$h"); else on2+=("$h"); fi
done
echo "instance 1: ${on1[*]:-none}; instance 2: ${on2[*]:-none}"
[ ${#on1[@]} -gt 0 ] && [ ${#on2[@]} -gt 0 ] || fail "the nodes did not spread over both instances"
swarm_wait_progress 120 10 a b || fail "the transfer did not start"
grep -hq " via signal-" "$NETLAB_STATE/signal-1.log" "$NETLAB_STATE/signal-2.log" \
  || fail "no candidate crossed between the instances"
p_a=$(swarm_progress a) p_b=$(swarm_progress b)

grep -q "cluster: redis .* joined" "$NETLAB_STATE/signal-2.log" || fail "instance 2 is not in the cluster"
echo "killing instance 1 at a=$p_a % b=$p_b %"
kill -9 "${INSTANCE_PID[1]}"
wait "${INSTANCE_PID[1]}" 2>/dev/null
unset "SWARM_SERVER_PID[signal1]"
lb_take_out_1 || fail "the balancer kept instance 1"
for h in "${on1[@]}"; do
  wait_announced 30 2 "$h" || fail "$h did not announce again on instance 2"
  echo "$h moved to instance 2"
done
awk -v a="$p_a" -v b="$p_b" 'BEGIN { exit !(a < 100 || b < 100) }' || fail "the transfer had ended before the kill"
swarm_leech c || fail "c was not admitted"
swarm_wait_progress 240 100 a b c || fail "not every leecher completed"
for h in a b c; do
  swarm_verify "$h" || fail "$h: the data differs"
  echo "$h: the data matches"
done
echo "PASS: swarmed across two kest-signal instances, and on through one after the other died"
exit 0

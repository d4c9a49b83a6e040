#!/usr/bin/env bash
# Lab test, uses the namespace lab (tests/lab/netlab.sh; needs root): a
# node's command channel answers loopback and the networks of
# KEST_COMMAND_ALLOW only. A controller on another host gets no reply, and
# its "down" admits nothing; once the node runs with KEST_COMMAND_ALLOW
# naming the controller's network, its commands are answered.
# Arguments: KESTD KESTCTL (NETLAB_EMULATOR, split at blanks, goes in front).
# Exit 0 pass, 1 fail, 77 skipped.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/netlab.sh"
[ $# = 2 ] || { echo "usage: $0 KESTD KESTCTL" >&2; exit 2; }
kestd=$1 kestctl=$2
read -r -a emu <<<"${NETLAB_EMULATOR:-}"
netlab_test_init command
node_pid=
netlab_test_cleanup() {
  [ -n "$node_pid" ] && kill -9 "$node_pid" 2>/dev/null && wait "$node_pid" 2>/dev/null
}

netlab_up node:public ctl:public
rc=$?
[ $rc = "$NETLAB_SKIP" ] && exit "$NETLAB_SKIP"
[ $rc = 0 ] || { echo "FAIL: the lab did not come up"; exit 1; }

work=$NETLAB_STATE
mkdir -p "$work/home" "$work/data"
# A torrent the node finds in its folder under its hash: "down -H" admits it
# without any server.
hash=$(/usr/bin/python3 - "$work/data" <<'EOF'
import hashlib, os, sys
folder = sys.argv[1]
data = os.urandom(70000)
open(os.path.join(folder, "file.bin"), "wb").write(data)
def b(s): return b"%d:%s" % (len(s), s)
pieces = b"".join(hashlib.sha1(data[i:i + 32768]).digest() for i in range(0, len(data), 32768))
info = b"d6:lengthi%de4:name8:file.bin12:piece lengthi32768e6:pieces%se" % (len(data), b(pieces))
h = hashlib.sha1(info).hexdigest()
torrent = b"d8:announce" + b(b"http://tracker.kest.lan:6969/announce") + b"4:info" + info + b"e"
open(os.path.join(folder, h + ".torrent"), "wb").write(torrent)
print(h)
EOF
)
node_addr=$(netlab_addr node)
ctl_addr=$(netlab_addr ctl)
fail=0

start_node() {  # extra VAR=VALUE...
  ip netns exec "$(netlab_ns node)" env HOME="$work/home" KEST_MAC=02:00:00:00:00:0a \
    KEST_SIGNAL_HOST="$NETLAB_STUN_PRIMARY" KEST_STUN_SERVERS="$NETLAB_STUN_PRIMARY:3478" \
    KEST_TRACKER_ADDR="$NETLAB_STUN_PRIMARY" "$@" \
    "${emu[@]}" "$kestd" -e -d "$work/data" >>"$work/node.out" 2>>"$work/node.err" &
  node_pid=$!
  local t limit=100
  [ ${#emu[@]} -gt 0 ] && limit=1000  # about ten times slower under an emulator
  for ((t = 0; t < limit; t++)); do
    netlab_exec node ss -Hlun | awk '{print $4}' | grep -q ':9099$' && return 0
    sleep 0.1
  done
  echo "FAIL: the node did not open its command port"
  return 1
}

stop_node() {
  kill -INT "$node_pid"
  local t
  for ((t = 0; t < 400; t++)); do
    kill -0 "$node_pid" 2>/dev/null || break
    sleep 0.1
  done
  wait "$node_pid"
  local rc=$?
  node_pid=
  [ $rc = 0 ] || { echo "FAIL: the node ended with $rc"; fail=1; }
}

ctl() {  # host kestctl-arguments...; prints the reply, returns kestctl's status
  local h=$1
  shift
  netlab_exec "$h" "${emu[@]}" "$kestctl" "$@"
}

expect() {  # what, expected status, host, kestctl-arguments...
  local what=$1 want=$2 out st
  shift 2
  out=$(ctl "$@" 2>&1)
  st=$?
  echo "$what: status $st: $out"
  [ "$st" = "$want" ] || { echo "FAIL: $what: expected status $want"; fail=1; }
}

echo "--- default: loopback only (node $node_addr, controller $ctl_addr)"
start_node || exit 1
expect "ask from the controller" 2 ctl --host "$node_addr" ask
expect "down from the controller" 2 ctl --host "$node_addr" down -H "$hash"
expect "ask on the node itself" 0 node ask
out=$(ctl node ask 2>&1)
grep -q 'Undiscovered task nothing' <<<"$out" || { echo "FAIL: a refused down admitted a task: $out"; fail=1; }
stop_node
n=$(grep -c "refused a command from $ctl_addr" "$work/node.err")
[ "$n" = 1 ] || { echo "FAIL: expected one refusal logged for $ctl_addr, got $n"; fail=1; }

echo "--- KEST_COMMAND_ALLOW=${ctl_addr%.*}.0/24"
start_node KEST_COMMAND_ALLOW="${ctl_addr%.*}.0/24" || exit 1
expect "ask from the controller" 0 ctl --host "$node_addr" ask
# ("del" rather than "down": an admitted task would start the connection
# library, whose start-up a stop waits for.)
expect "del from the controller" 0 ctl --host "$node_addr" del -H "$hash"
stop_node

if [ $fail != 0 ]; then
  echo "--- node stderr"
  tail -n 30 "$work/node.err"
  exit 1
fi
echo "PASS"

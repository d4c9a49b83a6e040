#!/usr/bin/env bash
# Lab test (root: it mounts a tmpfs): a node downloads an 8 MiB torrent (32
# pieces of 256 KiB) into a 4 MiB tmpfs from an honest seed (another kestd,
# over TCP on loopback, given with "kestctl peer"). When the folder fills:
#   - "stat" shows "state":"error" with a reason about space within 90 s;
#   - the node asks its seed for fewer than 400 blocks in the 20 s after;
#   - every piece it advertises passes SHA-1 (a checking peer fetches them);
#   - "downloaded" stays at or below twice the torrent's size;
# and once the tmpfs grows (mount -o remount), it finishes byte for byte
# without a restart. The node's storage retry is shortened to 10 s
# (KEST_STORAGE_RETRY_MS; a minute by default).
# Arguments: KESTD KESTCTL KEST-SIGNAL. Exit 0 pass, 1 fail, 77 skipped.
set -uo pipefail
[ $# = 3 ] || { echo "usage: $0 KESTD KESTCTL KEST-SIGNAL" >&2; exit 2; }
KESTD=$1 KESTCTL=$2 SIGNAL=$3
# NETLAB_EMULATOR (split at blanks) goes in front of each program.
read -r -a EMU <<<"${NETLAB_EMULATOR:-}"
kestctl() { "${EMU[@]}" "$KESTCTL" "$@"; }
here=$(cd "$(dirname "$0")" && pwd)
for tool in mktorrent python3 ss cmp; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is missing (scripts/setup)"; exit 77; }
done
[ "$(id -u)" = 0 ] || { echo "SKIPPED: mounting a tmpfs needs root"; exit 77; }

WORK=$(mktemp -d /tmp/kest-diskfull-XXXXXX)
FULL=$WORK/full
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  mountpoint -q "$FULL" && umount "$FULL"
  if [ -n "${DISKFULL_KEEP:-}" ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$FULL" "$WORK/seed" "$WORK/home-seed" "$WORK/home-leech"
mount -t tmpfs -o size=4m tmpfs "$FULL" || { echo "SKIPPED: no tmpfs mount here"; exit 77; }

fail() {
  echo "--- leech: stat"; kestctl --port "$LEECH_CMD" stat 2>&1
  echo "--- leech: log"; grep -av 'request\|piece\|have' "$WORK/leech.err" | tr '\r' '\n' | grep -v '^ *$' | tail -n 15
  echo "FAIL: $*"
  exit 1
}

free_port() {  # tcp|udp
  python3 -c "import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_STREAM if sys.argv[1]=='tcp' else socket.SOCK_DGRAM); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])" "$1"
}
wait_tcp() {  # port
  local t
  for ((t = 0; t < 600; t++)); do
    ss -Hltn "sport = :$1" | grep -q . && return 0
    sleep 0.1
  done
  return 1
}
# A field of the leech's task in its "stat" reply.
stat_field() {  # field
  kestctl --port "$LEECH_CMD" stat 2>/dev/null | python3 -c '
import json, sys
try:
    t = json.load(sys.stdin)["tasks"][0]
except Exception:
    sys.exit(1)
print(t.get(sys.argv[1], ""))' "$1"
}
seed_requests() { grep -ac 'GET  request' "$WORK/seed.err"; }

SIGNAL_PORT=$(free_port tcp)
SEED_PORT=$(free_port tcp) LEECH_PORT=$(free_port tcp)
SEED_CMD=$(free_port udp) LEECH_CMD=$(free_port udp)
# STUN goes to a closed port on loopback: NAT detection gives up at once.
STUN=127.0.0.1:$(free_port udp)

head -c $((8 << 20)) /dev/urandom >"$WORK/seed/data8.bin"
mktorrent -l 18 -a http://tracker.kest.lan:6969/announce -o "$WORK/data8.torrent" "$WORK/seed/data8.bin" >/dev/null \
  || fail "mktorrent"
info_at=$(grep -abo '4:infod' "$WORK/data8.torrent" | head -n 1 | cut -d: -f1)
HASH=$(tail -c +$((info_at + 7)) "$WORK/data8.torrent" | head -c -1 | sha1sum | cut -d' ' -f1)

"${EMU[@]}" "$SIGNAL" --bind 127.0.0.1 --port "$SIGNAL_PORT" >"$WORK/signal.out" 2>&1 &
PIDS+=($!)
wait_tcp "$SIGNAL_PORT" || fail "kest-signal did not start"

# Both nodes listen on 9090 until they move to their own port: one at a time.
start_node() {  # name home cmd-port engine-port folder [env...] -- [torrent]
  local name=$1 home=$2 cmd=$3 engine=$4 folder=$5
  shift 5
  local env=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do env+=("$1"); shift; done
  shift
  env HOME="$home" KEST_COMMAND_PORT="$cmd" KEST_SIGNAL_HOST=127.0.0.1 \
    KEST_SIGNAL_PORT="$SIGNAL_PORT" KEST_STUN_SERVERS="$STUN" KEST_TRACKER_ADDR=127.0.0.1 \
    KEST_API_HOST=127.0.0.1:1 KEST_REPORT_HOST=127.0.0.1 "${env[@]}" \
    "${EMU[@]}" "$KESTD" -e -d "$folder" -p "$engine" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  PIDS+=($!)
  wait_tcp "$engine" || fail "$name did not open port $engine"
}
start_node seed "$WORK/home-seed" "$SEED_CMD" "$SEED_PORT" "$WORK/seed" TR_DEBUG=2 KEST_MAC=02:00:00:00:0d:01 \
  -- "$WORK/data8.torrent"
for ((t = 0; t < 300; t++)); do
  grep -aq 'Seeding' "$WORK/seed.err" && break
  sleep 0.1
done
grep -aq 'Seeding' "$WORK/seed.err" || fail "the seed did not check its data"

start_node leech "$WORK/home-leech" "$LEECH_CMD" "$LEECH_PORT" "$FULL" KEST_STORAGE_RETRY_MS=10000 TR_DEBUG=2 \
  KEST_MAC=02:00:00:00:0d:02 -- "$WORK/data8.torrent"
t0=$SECONDS
for ((t = 0; t < 300; t++)); do
  kestctl --port "$LEECH_CMD" peer -H "$HASH" "127.0.0.1:$SEED_PORT" >/dev/null 2>&1
  state=$(stat_field state) && [ -n "$state" ] && [ "$state" != checking ] && break
  sleep 0.1
done
kestctl --port "$LEECH_CMD" peer -H "$HASH" "127.0.0.1:$SEED_PORT" >/dev/null 2>&1

# The error, with a reason about space, within 90 s.
error=""
while [ $((SECONDS - t0)) -lt 90 ]; do
  [ "$(stat_field state)" = error ] && { error=$(stat_field error); break; }
  sleep 0.1
done
[ -n "$error" ] || fail "no error state within 90 s"
took=$((SECONDS - t0))
asked_at_error=$(seed_requests)
echo "error after ${took} s: $error"
grep -q 'No space left on device' <<<"$error" || fail "the reason is not about space: $error"

# Every piece the node advertises passes SHA-1: a checking peer fetches
# them all (once the node's choking pass unchokes it), while the requests
# the node makes of its seed are counted for 20 s from the error.
python3 "$here/bt_check.py" "$WORK/data8.torrent" "127.0.0.1:$LEECH_PORT" 45 >"$WORK/check.out" 2>&1 &
checker=$!
PIDS+=($checker)
left=$((20 - (SECONDS - t0 - took)))
[ "$left" -gt 0 ] && sleep "$left"
asked=$(($(seed_requests) - asked_at_error))
downloaded=$(stat_field downloaded)
echo "blocks asked in the 20 s after the error: $asked; downloaded: $downloaded"
[ "$asked" -lt 400 ] || fail "the node asked its seed for $asked blocks in 20 s after the error"
[ "$downloaded" -le $((16 << 20)) ] || fail "downloaded $downloaded bytes, more than twice the torrent"
[ "$(stat_field state)" = error ] || fail "the error did not last while the folder was full"
wait "$checker" || fail "checking peer: $(cat "$WORK/check.out")"
echo "checking peer: $(cat "$WORK/check.out")"

# The folder grows; the node finishes without a restart.
mount -o remount,size=16m "$FULL" || fail "remount"
grown=$SECONDS
while [ $((SECONDS - grown)) -lt 60 ]; do
  [ "$(stat_field state)" = seeding ] && break
  sleep 0.2
done
[ "$(stat_field state)" = seeding ] || fail "the node did not finish after the folder grew"
echo "finished $((SECONDS - grown)) s after the folder grew"
cmp "$WORK/seed/data8.bin" "$FULL/data8.bin" || fail "the data differs"
downloaded=$(stat_field downloaded)
echo "downloaded at the end: $downloaded of $((8 << 20))"
[ "$downloaded" -le $((16 << 20)) ] || fail "downloaded $downloaded bytes, more than twice the torrent"
echo "PASS: error after ${took} s, $asked blocks asked in the 20 s after, $downloaded bytes downloaded, byte for byte"
exit 0

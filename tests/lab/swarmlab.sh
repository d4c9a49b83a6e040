# swarmlab.sh: sourced by lab tests and benchmarks after netlab.sh. Runs
# kestd swarms in a namespace lab: the servers on the public segment (in srv,
# 198.51.100.10: kest-signal on 7600, kest-tracker on 6969, kest-api on 7541
# with machine reports on 7542; coturn comes from netlab), one node per host,
# each with its own HOME and download folder, all pointed at those servers.
#
#   swarm_init KESTD KESTCTL KEST-SIGNAL KEST-TRACKER KEST-API
#                        the programs (NETLAB_EMULATOR goes in front of each)
#   swarm_up HOST:KIND...      netlab_up, then the servers
#   swarm_torrent NAME MIB [PIECE_LOG2]
#                        random data and its .torrent; sets SWARM_HASH,
#                        SWARM_NAME, SWARM_DATA, SWARM_TORRENT; the API
#                        serves the .torrent
#   swarm_seed HOST            a node that has the data, started with the .torrent
#   swarm_node HOST            a node started empty (restarts keep its folder)
#   swarm_down HOST            admits the torrent with "kestctl down -H"
#   swarm_leech HOST           swarm_node + swarm_down
#   swarm_progress HOST        the task's percentage from "kestctl ask -H"
#   swarm_wait_progress SECONDS PERCENT HOST...
#   swarm_verify HOST          the downloaded file equals the data
#   swarm_stop HOST            SIGINT, waits for the node (SIGKILL after 40 s)
#   swarm_kill HOST            SIGKILL
#   swarm_stop_server NAME / swarm_start_server NAME   (signal, tracker, api)
#   swarm_report_field HOST FIELD   "v" (uploaded) or "p" (downloaded) of the
#                        node's last machine report for the torrent
#   swarm_next_report HOST     waits for the node's next machine report
#   swarm_dump HOST...         the end of each node's logs, for a failure
#
# SWARM_NODE_ENV=(VAR=VALUE...), an array set after sourcing, adds variables
# to every node's environment.
# SWARM_KEEP=DIR copies the servers' and nodes' logs there at the end.
# Nodes run with KEST_TCP_PEERS=0, so every exchange of pieces crosses the
# connection library (punched UDP and KCP). Every PID started here is killed
# at exit (netlab_test_init's trap calls netlab_test_cleanup).

SWARM_SRV=$NETLAB_STUN_PRIMARY
SWARM_TRACKER_INTERVAL=${SWARM_TRACKER_INTERVAL:-10}
# A supervision pass of 100 ms brings a machine report every 6 s.
SWARM_PASS_MS=${SWARM_PASS_MS:-100}
declare -A SWARM_PID=()
declare -A SWARM_SERVER_PID=()

swarm_init() {
  [ $# = 5 ] || { echo "swarm_init: KESTD KESTCTL KEST-SIGNAL KEST-TRACKER KEST-API" >&2; return 2; }
  SWARM_KESTD=$1 SWARM_KESTCTL=$2 SWARM_SIGNAL=$3 SWARM_TRACKER=$4 SWARM_API=$5
  local p
  for p in "$@"; do
    [ -x "$p" ] || { echo "swarmlab: $p is not built" >&2; return 1; }
  done
  # shellcheck disable=SC2206
  SWARM_EMU=(${NETLAB_EMULATOR:-})
  command -v mktorrent >/dev/null || { echo "SKIPPED: the swarm lab needs mktorrent (scripts/setup)"; return "$NETLAB_SKIP"; }
}

# Time limits grow under an emulator (about ten times slower than native).
swarm_scale() {  # seconds
  if [ ${#SWARM_EMU[@]} -gt 0 ]; then echo $(($1 * 10)); else echo "$1"; fi
}

netlab_test_cleanup() {
  local p
  # SWARM_KEEP=DIR keeps the logs of the run, for a look afterwards.
  if [ -n "${SWARM_KEEP:-}" ]; then
    mkdir -p "$SWARM_KEEP"
    cp -r "$NETLAB_STATE"/*.log "$NETLAB_STATE"/nodes "$SWARM_KEEP"/ 2>/dev/null
    find "$SWARM_KEEP/nodes" -path '*/data/*' -type f -delete 2>/dev/null
  fi
  for p in "${SWARM_PID[@]}" "${SWARM_SERVER_PID[@]}"; do
    [ -n "$p" ] && kill -9 "$p" 2>/dev/null
  done
  for p in "${SWARM_PID[@]}" "${SWARM_SERVER_PID[@]}"; do
    [ -n "$p" ] && wait "$p" 2>/dev/null
  done
  SWARM_PID=()
  SWARM_SERVER_PID=()
}

_swarm_wait_tcp() {  # address:port, listening in srv
  local t
  for ((t = 0; t < 100; t++)); do
    ip netns exec "$(netlab_ns srv)" ss -Hltn | awk '{print $4}' | grep -qx "$1" && return 0
    sleep 0.05
  done
  echo "swarmlab: nothing listens on $1" >&2
  return 1
}

swarm_start_server() {  # signal | tracker | api
  local srv log
  srv=$(netlab_ns srv)
  log="$NETLAB_STATE/$1.log"
  case "$1" in
    signal)
      ip netns exec "$srv" "${SWARM_EMU[@]}" "$SWARM_SIGNAL" --bind "$SWARM_SRV" --port 7600 >>"$log" 2>&1 &
      SWARM_SERVER_PID[signal]=$!
      _swarm_wait_tcp "$SWARM_SRV:7600" ;;
    tracker)
      ip netns exec "$srv" "${SWARM_EMU[@]}" "$SWARM_TRACKER" --bind "$SWARM_SRV" --port 6969 \
        --interval "$SWARM_TRACKER_INTERVAL" >>"$log" 2>&1 &
      SWARM_SERVER_PID[tracker]=$!
      _swarm_wait_tcp "$SWARM_SRV:6969" ;;
    api)
      mkdir -p "$NETLAB_STATE/api"
      ip netns exec "$srv" "${SWARM_EMU[@]}" "$SWARM_API" --dir "$NETLAB_STATE/api" --host "$SWARM_SRV" \
        --port 7541 --report-port 7542 --report-log "$NETLAB_STATE/reports.log" >>"$log" 2>&1 &
      SWARM_SERVER_PID[api]=$!
      _swarm_wait_tcp "$SWARM_SRV:7541" && _swarm_wait_tcp "$SWARM_SRV:7542" ;;
    *) echo "swarmlab: no server '$1'" >&2; return 2 ;;
  esac
}

swarm_stop_server() {  # name
  local p=${SWARM_SERVER_PID[$1]:-}
  [ -n "$p" ] || return 0
  kill "$p" 2>/dev/null
  wait "$p" 2>/dev/null
  unset "SWARM_SERVER_PID[$1]"
}

swarm_up() {
  # kest-signal is started here rather than by netlab, so that a test can
  # stop and restart it.
  netlab_up --signal "" "$@" 2>"$NETLAB_STATE/netlab-up.err"
  local rc=$?
  [ $rc = 0 ] || { cat "$NETLAB_STATE/netlab-up.err" >&2; return $rc; }
  swarm_start_server signal && swarm_start_server tracker && swarm_start_server api
}

# For a test script: state folder and traps (netlab_test_init), the
# programs from the arguments, the lab and its servers. Exits the script with
# 77 when the lab cannot run here and with 1 when it does not come up.
swarm_test_start() {  # test-name KESTD KESTCTL SIGNAL TRACKER API host:kind...
  local rc
  netlab_test_init "$1"
  shift
  swarm_init "$1" "$2" "$3" "$4" "$5"
  rc=$?
  [ $rc = "$NETLAB_SKIP" ] && exit "$NETLAB_SKIP"
  [ $rc = 0 ] || { echo "FAIL: the programs are missing"; exit 1; }
  shift 5
  swarm_up "$@"
  rc=$?
  [ $rc = "$NETLAB_SKIP" ] && exit "$NETLAB_SKIP"
  [ $rc = 0 ] || { echo "FAIL: the lab did not come up"; exit 1; }
}

swarm_torrent() {  # name MiB [piece size log2]
  SWARM_NAME=$1
  SWARM_DATA="$NETLAB_STATE/$1"
  SWARM_TORRENT="$NETLAB_STATE/api/$1.torrent"
  head -c $(($2 * 1024 * 1024)) /dev/urandom >"$SWARM_DATA"
  mktorrent -l "${3:-16}" -a "http://tracker.kest.lan:6969/announce" -o "$SWARM_TORRENT" "$SWARM_DATA" >/dev/null \
    || return 1
  SWARM_HASH=$(/usr/bin/python3 - "$SWARM_TORRENT" <<'EOF'
import hashlib, sys
data = open(sys.argv[1], "rb").read()
# The info dictionary runs from "4:info" to the last byte but one (the outer "e").
start = data.index(b"4:infod") + 6
print(hashlib.sha1(data[start:-1]).hexdigest())
EOF
  ) || return 1
}

_swarm_dir() { echo "$NETLAB_STATE/nodes/$1"; }

_swarm_stun_list() {
  # The primary four times: a lost STUN answer moves a node on to the
  # "next" server, which is then the same one again.
  echo "$SWARM_SRV:3478,$SWARM_SRV:3478,$SWARM_SRV:3478,$SWARM_SRV:3478"
}

# shellcheck disable=SC2086
_swarm_start() {  # host [torrent]
  local h=$1 dir mac
  dir=$(_swarm_dir "$h")
  mkdir -p "$dir/home" "$dir/data"
  mac=$(netlab_exec "$h" cat /sys/class/net/eth0/address) || return 1
  shift
  # `ip netns exec` directly, not through a function: $! must be the node.
  ip netns exec "$(netlab_ns "$h")" env HOME="$dir/home" KEST_MAC="$mac" \
    KEST_API_HOST="$SWARM_SRV:7541" KEST_REPORT_HOST="$SWARM_SRV" \
    KEST_SIGNAL_HOST="$SWARM_SRV" KEST_SIGNAL_PORT=7600 KEST_TRACKER_ADDR="$SWARM_SRV" \
    KEST_TRACKER_HOSTS=tracker.kest.lan,tracker2.kest.lan KEST_STUN_SERVERS="$(_swarm_stun_list)" \
    KEST_MONITOR_PORT_FILE="$dir/rpc_port.json" KEST_TCP_PEERS=0 KEST_PASS_MS="$SWARM_PASS_MS" \
    ${SWARM_NODE_ENV[@]+"${SWARM_NODE_ENV[@]}"} \
    "${SWARM_EMU[@]}" "$SWARM_KESTD" -e -d "$dir/data" "$@" >>"$dir/out.log" 2>>"$dir/err.log" &
  SWARM_PID[$h]=$!
  # The node is up once its command port answers. A node started with a
  # torrent detects its NAT type first, which takes 5 s for each STUN request
  # that a lossy router drops, so the wait allows for several.
  local t
  for ((t = 0; t < $(swarm_scale 600); t++)); do
    netlab_exec "$h" ss -Hlun | awk '{print $4}' | grep -q ':9099$' && return 0
    kill -0 "${SWARM_PID[$h]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "swarmlab: node $h did not open its command port" >&2
  return 1
}

swarm_seed() {  # host
  local dir
  dir=$(_swarm_dir "$1")
  mkdir -p "$dir/data"
  cp "$SWARM_DATA" "$dir/data/$SWARM_NAME"
  _swarm_start "$1" "$SWARM_TORRENT"
}

swarm_node() { _swarm_start "$1"; }

swarm_ctl() {  # host kestctl-arguments...
  local h=$1
  shift
  netlab_exec "$h" "${SWARM_EMU[@]}" "$SWARM_KESTCTL" "$@"
}

swarm_down() {  # host
  local t out
  for ((t = 0; t < 20; t++)); do
    out=$(swarm_ctl "$1" down -H "$SWARM_HASH" 2>&1) && return 0
    # "Later try!" while the engine is not up yet.
    grep -q 'Later try' <<<"$out" || { echo "swarmlab: $1: down: $out" >&2; return 1; }
    sleep 0.5
  done
  echo "swarmlab: $1: down: $out" >&2
  return 1
}

swarm_leech() { swarm_node "$1" && swarm_down "$1"; }

# Prints the task's percentage ("s" of the ask reply, without " %"), or
# nothing when the node has no such task or does not answer.
swarm_progress() {  # host
  swarm_ctl "$1" ask -H "$SWARM_HASH" 2>/dev/null | sed -n 's/^ *"s": *"\([0-9.]*\) %".*/\1/p' | head -n 1
}

# Waits until every host's task has reached PERCENT, for at most SECONDS
# (scaled under an emulator); prints one progress line per second.
swarm_wait_progress() {  # seconds percent host...
  local limit percent h p all line t0=$SECONDS
  limit=$(swarm_scale "$1")
  percent=$2
  shift 2
  while :; do
    all=1
    line=""
    for h in "$@"; do
      p=$(swarm_progress "$h")
      line+=" $h=${p:-?}"
      awk -v p="${p:--1}" -v want="$percent" 'BEGIN { exit !(p >= want) }' || all=0
    done
    [ $all = 1 ] && { echo "progress (${SECONDS}s):$line"; return 0; }
    if [ $((SECONDS - t0)) -ge "$limit" ]; then
      echo "progress (${SECONDS}s):$line: not all at $percent % after $limit s"
      return 1
    fi
    [ $(((SECONDS - t0) % 5)) = 0 ] && echo "progress (${SECONDS}s):$line"
    sleep 1
  done
}

swarm_verify() {  # host
  cmp "$SWARM_DATA" "$(_swarm_dir "$1")/data/$SWARM_NAME"
}

swarm_kill() {  # host
  local p=${SWARM_PID[$1]:-}
  [ -n "$p" ] || return 0
  kill -9 "$p" 2>/dev/null
  wait "$p" 2>/dev/null
  unset "SWARM_PID[$1]"
}

swarm_stop() {  # host; returns the node's exit status
  local p=${SWARM_PID[$1]:-} t rc
  [ -n "$p" ] || return 0
  kill -INT "$p" 2>/dev/null
  # An orderly stop waits for the tracker's answer to "stopped".
  for ((t = 0; t < $(swarm_scale 400); t++)); do
    kill -0 "$p" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$p" 2>/dev/null
  wait "$p"
  rc=$?
  unset "SWARM_PID[$1]"
  return $rc
}

# A field of the torrent's entry in the last machine report that the node
# posted: "v" (bytes uploaded) or "p" (bytes downloaded).
swarm_report_field() {  # host field
  local mac
  mac=$(netlab_exec "$1" cat /sys/class/net/eth0/address) || return 1
  /usr/bin/python3 - "$NETLAB_STATE/reports.log" "$mac" "$SWARM_NAME" "$2" <<'EOF'
import json, sys
text = open(sys.argv[1]).read() if sys.argv[1] else ""
dec, pos, last = json.JSONDecoder(), 0, None
while True:
    while pos < len(text) and text[pos].isspace():
        pos += 1
    if pos >= len(text):
        break
    doc, pos = dec.raw_decode(text, pos)
    if doc.get("mac") != sys.argv[2]:
        continue
    for e in doc.get("ps", []):
        if e.get("n") == sys.argv[3]:
            last = e.get(sys.argv[4])
if last is None:
    sys.exit(1)
print(last)
EOF
}

# Number of machine reports the node has posted so far.
swarm_report_count() {  # host
  local mac
  mac=$(netlab_exec "$1" cat /sys/class/net/eth0/address) || return 1
  grep -c "\"mac\": *\"$mac\"" "$NETLAB_STATE/reports.log" 2>/dev/null || echo 0
}

# Waits (at most 30 s, scaled) for the node's next machine report, so that
# its figures are those of now. 1 when none came.
swarm_next_report() {  # host
  local before t
  before=$(swarm_report_count "$1")
  for ((t = 0; t < $(swarm_scale 30) * 5; t++)); do
    [ "$(swarm_report_count "$1")" -gt "$before" ] && return 0
    sleep 0.2
  done
  return 1
}

swarm_dump() {  # host...
  local h dir
  for h in "$@"; do
    dir=$(_swarm_dir "$h")
    echo "--- $h: progress lines"
    tr '\r' '\n' <"$dir/err.log" 2>/dev/null | grep -v '^ *$' | tail -n 5
    echo "--- $h: debug output"
    tail -n 20 "$dir/out.log" 2>/dev/null
  done
  echo "--- kest-signal"; tail -n 10 "$NETLAB_STATE/signal.log" 2>/dev/null
  echo "--- kest-tracker"; tail -n 10 "$NETLAB_STATE/tracker.log" 2>/dev/null
}

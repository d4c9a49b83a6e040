#!/usr/bin/env bash
# netlab.sh: a small internet made of network namespaces, for NAT traversal
# tests. Needs root, iproute2, iptables, tc and coturn.
#
#   host (10.0.i.2) -- router (lan 10.0.i.1 | wan 198.51.100.w) --\
#   public host (198.51.100.100+i) -------------------------------- br0 -- srv
#                                                                          198.51.100.10 and .11
# where i is the host's place in the `up` list (1..97) and w is i, or i + 2
# from the tenth host on, so that no router takes the servers' addresses.
# srv runs coturn as a classic STUN server on 198.51.100.10 and .11, ports
# 3478 and 3479 (primary 198.51.100.10:3478; CHANGED-ADDRESS .11:3479), and
# kest-signal on 198.51.100.10:7600 when that program has been built.
# Router kinds: public (no router), cone (MASQUERADE: port-restricted cone),
# symmetric (MASQUERADE --random-fully). Routers drop unsolicited input on
# their wan side, as home routers do (otherwise a peer's early punch packet
# leaves a conntrack entry on the router and spoils the host's mapping).
#
# Every run has its own namespace prefix, and its state (prefix, namespaces,
# PIDs, logs) lives in the folder $NETLAB_STATE. `down` kills by PID only what
# `up` started and deletes only the namespaces it made.
#
# As a program:
#   NETLAB_STATE=DIR netlab.sh up [--signal PROGRAM] NAME:KIND...
#   NETLAB_STATE=DIR netlab.sh exec NAME CMD...      run CMD in a host's namespace
#   NETLAB_STATE=DIR netlab.sh ns NAME               the namespace of a host (srv, inet, NAME, NAMEgw)
#   NETLAB_STATE=DIR netlab.sh addr NAME             the host's own address
#   NETLAB_STATE=DIR netlab.sh mac NAME              the host's MAC text (its node id)
#   NETLAB_STATE=DIR netlab.sh loss NAME PROB [PROTO] [in]
#                                                    drop UDP (or tcp, or all) at random on the
#                                                    host's router (0..1), both ways; with `in`
#                                                    only packets toward the host (router's
#                                                    FORWARD out to the lan, or a public host's
#                                                    INPUT), so every packet between two hosts
#                                                    meets the probability exactly once
#   NETLAB_STATE=DIR netlab.sh rate NAME RATE        tbf rate limit both ways (e.g. 1mbit)
#   NETLAB_STATE=DIR netlab.sh delay NAME MS         hold every packet through the host's router
#                                                    MS ms (0..10000), both ways, FIFO (a public
#                                                    host: its own INPUT and OUTPUT, loopback
#                                                    aside); two delayed hosts see an RTT of
#                                                    2 x (MS_a + MS_b); 0 removes it. Needs the
#                                                    emulator tests/lab/netdelay (built when
#                                                    libnetfilter-queue is installed; NETLAB_NETDELAY
#                                                    names another); without it the verb ends with
#                                                    77 and a line starting "SKIPPED:". Removing
#                                                    it prints the emulator's accuracy line.
#   NETLAB_STATE=DIR netlab.sh forward NAME PORT     forward TCP PORT on the host's router to the host
#   NETLAB_STATE=DIR netlab.sh down
# With NETLAB_TURN="user:password:realm" set at `up`, coturn is a TURN server
# as well (long-term credentials, that one user and realm).
# Sourced (`. netlab.sh`), the same commands are the functions netlab_up,
# netlab_exec, netlab_ns, netlab_addr, netlab_wan_addr, netlab_mac, netlab_loss, netlab_rate,
# netlab_delay, netlab_forward, netlab_down, and netlab_bg NAME CMD... (CMD in the background,
# its PID in NETLAB_BG_PID);
# netlab_up makes a state folder when NETLAB_STATE is unset; netlab_test_init
# sets up a lab test script (state folder, clean-up traps).
#
# `up` ends with status 77 and a line starting "SKIPPED:" when it cannot run
# here (not root, a tool missing); ctest reads 77 as a skip.

NETLAB_SKIP=77
NETLAB_STUN_PRIMARY=198.51.100.10
NETLAB_STUN_ALT=198.51.100.11
NETLAB_SIGNAL_PORT=7600
_netlab_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

_netlab_need_state() {
  if [ -z "${NETLAB_STATE:-}" ] || [ ! -f "$NETLAB_STATE/prefix" ]; then
    echo "netlab: no lab here (NETLAB_STATE='${NETLAB_STATE:-}')" >&2
    return 1
  fi
}

_netlab_prefix() { cat "$NETLAB_STATE/prefix"; }

# "name kind index" of a host, from the hosts file.
_netlab_host() {
  awk -v n="$1" '$1 == n { print; found = 1 } END { exit !found }' "$NETLAB_STATE/hosts" \
    || { echo "netlab: no host '$1'" >&2; return 1; }
}

netlab_ns() {
  _netlab_need_state || return 1
  case "$1" in
    srv|inet) echo "$(_netlab_prefix)$1"; return 0 ;;
  esac
  local base=${1%gw}
  _netlab_host "$base" >/dev/null || return 1
  echo "$(_netlab_prefix)$1"
}

netlab_addr() {
  _netlab_need_state || return 1
  local name kind i
  read -r name kind i < <(_netlab_host "$1") || return 1
  if [ "$kind" = public ]; then echo "198.51.100.$((100 + i))"; else echo "10.0.$i.2"; fi
}

# The router's wan address for host index i (see the picture above).
_netlab_wan_ip() { if [ "$1" -lt 10 ]; then echo "198.51.100.$1"; else echo "198.51.100.$(($1 + 2))"; fi; }

# The address a host is seen at from the public segment: its router's wan
# address, or its own for a public host.
netlab_wan_addr() {
  _netlab_need_state || return 1
  local name kind i
  read -r name kind i < <(_netlab_host "$1") || return 1
  if [ "$kind" = public ]; then echo "198.51.100.$((100 + i))"; else _netlab_wan_ip "$i"; fi
}

netlab_mac() {
  _netlab_need_state || return 1
  local name kind i
  read -r name kind i < <(_netlab_host "$1") || return 1
  printf '02:00:00:00:01:%02x\n' "$i"
}

netlab_exec() {
  local ns
  ns=$(netlab_ns "$1") || return 1
  shift
  ip netns exec "$ns" "$@"
}

# Starts CMD in a host's namespace in the background and sets NETLAB_BG_PID
# to its PID (ip execs the command, so the PID is the command's own; `netlab_exec
# ... &` would give a subshell's, and killing that leaves the command running).
netlab_bg() {
  local ns
  ns=$(netlab_ns "$1") || return 1
  shift
  # Standard input named explicitly: an asynchronous command would otherwise
  # read /dev/null instead of the caller's redirection.
  ip netns exec "$ns" "$@" <&0 &
  NETLAB_BG_PID=$!
}

# Records a namespace before making it, so that a failure half-way still
# deletes it.
_netlab_add_ns() {
  echo "$1" >>"$NETLAB_STATE/namespaces"
  ip netns add "$1"
  ip -n "$1" link set lo up
}

# A veth pair from namespace $1 (device $2) to the bridge in inet (device $3).
_netlab_uplink() {
  local inet
  inet="$(_netlab_prefix)inet"
  ip link add "$2" netns "$1" type veth peer name "$3" netns "$inet"
  ip -n "$inet" link set "$3" master br0 up
  ip -n "$1" link set "$2" up
}

_netlab_router() {
  local r=$1 h=$2 i=$3 kind=$4 p
  p=$(_netlab_prefix)
  _netlab_add_ns "$r"
  _netlab_add_ns "$h"
  _netlab_uplink "$r" wan "h$i"
  ip -n "$r" addr add "$(_netlab_wan_ip "$i")/24" dev wan
  ip link add lan netns "$r" type veth peer name eth0 netns "$h"
  ip -n "$r" addr add "10.0.$i.1/24" dev lan
  ip -n "$h" addr add "10.0.$i.2/24" dev eth0
  ip -n "$h" link set eth0 address "$(printf '02:00:00:00:01:%02x' "$i")"
  ip -n "$r" link set lan up
  ip -n "$h" link set eth0 up
  ip -n "$h" route add default via "10.0.$i.1"
  ip netns exec "$r" sysctl -qw net.ipv4.ip_forward=1
  local masq=(-j MASQUERADE)
  [ "$kind" = symmetric ] && masq+=(--random-fully)
  ip netns exec "$r" iptables -t nat -A POSTROUTING -o wan "${masq[@]}"
  ip netns exec "$r" iptables -A FORWARD -i lan -o wan -j ACCEPT
  ip netns exec "$r" iptables -A FORWARD -i wan -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
  ip netns exec "$r" iptables -P FORWARD DROP
  ip netns exec "$r" iptables -A INPUT -i wan -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
  ip netns exec "$r" iptables -A INPUT -i wan -j DROP
}

_netlab_public_host() {
  local h=$1 i=$2
  _netlab_add_ns "$h"
  _netlab_uplink "$h" eth0 "h$i"
  ip -n "$h" addr add "198.51.100.$((100 + i))/24" dev eth0
  ip -n "$h" link set eth0 address "$(printf '02:00:00:00:01:%02x' "$i")"
}

# Waits (at most 5 s) until every "proto address:port" is listening in ns.
_netlab_wait_listen() {
  local ns=$1 flags=$2
  shift 2
  local tries missing a
  for tries in $(seq 100); do
    missing=0
    for a in "$@"; do
      ip netns exec "$ns" ss -Hln"$flags" | awk '{print $4}' | grep -qx "$a" || missing=1
    done
    [ $missing = 0 ] && return 0
    sleep 0.05
  done
  echo "netlab: not listening in $ns: $*" >&2
  return 1
}

_netlab_start_servers() {
  local srv signal=$1
  srv="$(_netlab_prefix)srv"
  # NETLAB_TURN="user:password:realm" makes coturn a TURN server too, with
  # long-term credentials, relaying on the primary address.
  local mode="--stun-only --no-auth"
  if [ -n "${NETLAB_TURN:-}" ]; then
    mode="--lt-cred-mech --user ${NETLAB_TURN%:*} --realm ${NETLAB_TURN##*:} --relay-ip $NETLAB_STUN_PRIMARY"
  fi
  # shellcheck disable=SC2086
  ip netns exec "$srv" turnserver -n -L "$NETLAB_STUN_PRIMARY" -L "$NETLAB_STUN_ALT" -p 3478 \
    --alt-listening-port 3479 $mode --no-tls --no-dtls --no-tcp --no-cli \
    --simple-log --log-file "$NETLAB_STATE/turnserver.log" --pidfile "$NETLAB_STATE/turnserver.pid" \
    >"$NETLAB_STATE/turnserver.out" 2>&1 &
  echo $! >>"$NETLAB_STATE/pids"
  _netlab_wait_listen "$srv" u "$NETLAB_STUN_PRIMARY:3478" "$NETLAB_STUN_ALT:3478" \
    "$NETLAB_STUN_PRIMARY:3479" "$NETLAB_STUN_ALT:3479" || return 1
  if [ -n "$signal" ] && [ -x "$signal" ]; then
    ip netns exec "$srv" ${NETLAB_EMULATOR:-} "$signal" --bind "$NETLAB_STUN_PRIMARY" --port "$NETLAB_SIGNAL_PORT" \
      >"$NETLAB_STATE/kest-signal.out" 2>&1 &
    echo $! >>"$NETLAB_STATE/pids"
    _netlab_wait_listen "$srv" t "$NETLAB_STUN_PRIMARY:$NETLAB_SIGNAL_PORT" || return 1
  else
    echo "netlab: kest-signal not started (${signal:-no program given} is not built)" >&2
  fi
}

_netlab_build() {
  local signal=$1 p i spec name kind
  shift
  p=$(_netlab_prefix)
  _netlab_add_ns "${p}inet"
  ip -n "${p}inet" link add br0 type bridge
  ip -n "${p}inet" link set br0 up
  _netlab_add_ns "${p}srv"
  _netlab_uplink "${p}srv" eth0 s0
  ip -n "${p}srv" addr add "$NETLAB_STUN_PRIMARY/24" dev eth0
  ip -n "${p}srv" addr add "$NETLAB_STUN_ALT/24" dev eth0
  i=0
  for spec in "$@"; do
    i=$((i + 1))
    name=${spec%%:*}
    kind=${spec#*:}
    echo "$name $kind $i" >>"$NETLAB_STATE/hosts"
    case "$kind" in
      public) _netlab_public_host "$p$name" "$i" ;;
      cone|symmetric) _netlab_router "$p${name}gw" "$p$name" "$i" "$kind" ;;
    esac
  done
  _netlab_start_servers "$signal"
}

netlab_up() {
  local signal="${NETLAB_SIGNAL:-$_netlab_dir/../../build/lab/signal/kest-signal}"
  if [ "${1:-}" = --signal ]; then signal=$2; shift 2; fi
  if [ "$(id -u)" != 0 ]; then
    echo "SKIPPED: the namespace lab needs root"
    return $NETLAB_SKIP
  fi
  local tool
  for tool in ip iptables tc turnserver ss; do
    command -v "$tool" >/dev/null || { echo "SKIPPED: the namespace lab needs '$tool' (scripts/setup)"; return $NETLAB_SKIP; }
  done
  local spec i=0
  [ $# -gt 0 ] || { echo "netlab: up needs hosts, NAME:KIND with KIND public, cone or symmetric" >&2; return 2; }
  for spec in "$@"; do
    i=$((i + 1))
    [[ "$spec" =~ ^[a-z][a-z0-9]{0,7}:(public|cone|symmetric)$ ]] \
      || { echo "netlab: bad host '$spec' (NAME:KIND, name of 1-8 lowercase letters and digits)" >&2; return 2; }
    [ "${spec%%:*}" != srv ] && [ "${spec%%:*}" != inet ] || { echo "netlab: '$spec': srv and inet are taken" >&2; return 2; }
  done
  [ $i -le 97 ] || { echo "netlab: at most 97 hosts" >&2; return 2; }
  if [ -z "${NETLAB_STATE:-}" ]; then
    NETLAB_STATE=$(mktemp -d /tmp/netlab.XXXXXX)
    export NETLAB_STATE
    echo "NETLAB_STATE=$NETLAB_STATE"
  fi
  mkdir -p "$NETLAB_STATE"
  [ ! -s "$NETLAB_STATE/namespaces" ] || { echo "netlab: $NETLAB_STATE already holds a lab" >&2; return 1; }
  : >"$NETLAB_STATE/namespaces"
  : >"$NETLAB_STATE/pids"
  : >"$NETLAB_STATE/hosts"
  printf 'nl%s%04x-' "$$" "$RANDOM" >"$NETLAB_STATE/prefix"
  # A process of its own, so that `set -e` holds whatever the caller's context.
  if ! "$BASH" "$_netlab_dir/netlab.sh" _build "$signal" "$@"; then
    echo "netlab: set-up failed; removing what was made" >&2
    netlab_down
    return 1
  fi
}

netlab_loss() {
  local name kind i ns proto=${3:-udp} dir=${4:-both} p
  _netlab_need_state || return 1
  read -r name kind i < <(_netlab_host "$1") || return 1
  local protos=("$proto")
  case "$proto" in
    udp|tcp) ;;
    all) protos=(udp tcp) ;;
    *) echo "netlab: loss: protocol udp, tcp or all" >&2; return 2 ;;
  esac
  case "$dir" in
    both|in) ;;
    *) echo "netlab: loss: direction both or in" >&2; return 2 ;;
  esac
  local drop=(-m statistic --mode random --probability "$2" -j DROP)
  for p in "${protos[@]}"; do
    if [ "$kind" = public ]; then
      ns=$(netlab_ns "$name")
      ip netns exec "$ns" iptables -I INPUT 1 -p "$p" "${drop[@]}"
      [ "$dir" = in ] || ip netns exec "$ns" iptables -I OUTPUT 1 -p "$p" "${drop[@]}"
    else
      ns=$(netlab_ns "${name}gw")
      if [ "$dir" = in ]; then
        ip netns exec "$ns" iptables -I FORWARD 1 -o lan -p "$p" "${drop[@]}"
      else
        ip netns exec "$ns" iptables -I FORWARD 1 -p "$p" "${drop[@]}"
      fi
    fi
  done
}

_netlab_netdelay() { echo "${NETLAB_NETDELAY:-$_netlab_dir/../../build/tests/lab/netdelay/netdelay}"; }

# The mangle table's chains run before the filter table's, and a queued
# packet that is let through goes on to the next table, not to the next rule:
# so the router's own filtering, and any loss rule, still see every delayed
# packet. Loopback stays undelayed (a node's control channel).
_netlab_delay_rules() {  # kind queue -> iptables arguments, one rule a line
  if [ "$1" = public ]; then
    echo "INPUT ! -i lo -j NFQUEUE --queue-num $2"
    echo "OUTPUT ! -o lo -j NFQUEUE --queue-num $2"
  else
    echo "FORWARD -j NFQUEUE --queue-num $2"
  fi
}

# Stops a host's delay: rules first (a queue without its reader drops), then
# the emulator, whose accuracy line it prints.
_netlab_delay_off() {  # name kind ns
  local f="$NETLAB_STATE/delay.$1" pid queue rule tries
  [ -f "$f" ] || return 0
  read -r pid queue <"$f"
  while read -r rule; do
    # shellcheck disable=SC2086
    ip netns exec "$3" iptables -t mangle -D $rule 2>/dev/null
  done < <(_netlab_delay_rules "$2" "$queue")
  kill -TERM "$pid" 2>/dev/null
  for tries in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  sed -i "/^$pid\$/d" "$NETLAB_STATE/pids"
  rm -f "$f"
  grep '^netdelay:' "$NETLAB_STATE/netdelay.$1.out" 2>/dev/null | tail -n 1
  return 0
}

netlab_delay() {
  local name kind i ns ms=${2:-} emu queue rule tries pid
  _netlab_need_state || return 1
  read -r name kind i < <(_netlab_host "$1") || return 1
  [[ "$ms" =~ ^[0-9]{1,5}$ ]] && [ "$((10#$ms))" -le 10000 ] \
    || { echo "netlab: delay: MS is a whole number of milliseconds, 0..10000" >&2; return 2; }
  ms=$((10#$ms))
  if [ "$kind" = public ]; then ns=$(netlab_ns "$name"); else ns=$(netlab_ns "${name}gw"); fi
  _netlab_delay_off "$name" "$kind" "$ns"
  [ "$ms" = 0 ] && return 0
  emu=$(_netlab_netdelay)
  [ -x "$emu" ] || { echo "SKIPPED: the delay emulator is not built ($emu; needs libnetfilter-queue-dev, scripts/setup)"; return $NETLAB_SKIP; }
  # A queue number of the host's own (queues are per namespace; this keeps
  # them apart in the logs too).
  queue=$((1000 + i))
  ip netns exec "$ns" "$emu" -q "$queue" -d "$ms" >"$NETLAB_STATE/netdelay.$name.out" 2>&1 &
  pid=$!
  echo "$pid" >>"$NETLAB_STATE/pids"
  echo "$pid $queue" >"$NETLAB_STATE/delay.$name"
  for tries in $(seq 100); do
    grep -qx ready "$NETLAB_STATE/netdelay.$name.out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if ! grep -qx ready "$NETLAB_STATE/netdelay.$name.out"; then
    cat "$NETLAB_STATE/netdelay.$name.out" >&2
    echo "netlab: delay: the emulator did not start on $name" >&2
    _netlab_delay_off "$name" "$kind" "$ns" >/dev/null
    return 1
  fi
  while read -r rule; do
    # shellcheck disable=SC2086
    ip netns exec "$ns" iptables -t mangle -A $rule || { _netlab_delay_off "$name" "$kind" "$ns" >/dev/null; return 1; }
  done < <(_netlab_delay_rules "$kind" "$queue")
}

# A TCP port forward (DNAT) on the host's router, so that a TCP connection
# crosses the same routers as a punched path. Nothing to do for a public host.
netlab_forward() {
  local name kind i ns
  _netlab_need_state || return 1
  read -r name kind i < <(_netlab_host "$1") || return 1
  [ "$kind" = public ] && return 0
  ns=$(netlab_ns "${name}gw")
  ip netns exec "$ns" iptables -t nat -A PREROUTING -i wan -p tcp --dport "$2" -j DNAT --to-destination "10.0.$i.2:$2"
  ip netns exec "$ns" iptables -I FORWARD 1 -i wan -o lan -p tcp -d "10.0.$i.2" --dport "$2" -j ACCEPT
}

netlab_rate() {
  local name kind i ns dev
  _netlab_need_state || return 1
  read -r name kind i < <(_netlab_host "$1") || return 1
  if [ "$kind" = public ]; then ns=$(netlab_ns "$name"); dev=eth0; else ns=$(netlab_ns "${name}gw"); dev=wan; fi
  # Upload: the host side's uplink; download: the bridge side of the same link.
  ip netns exec "$ns" tc qdisc replace dev "$dev" root tbf rate "$2" burst 10kb latency 50ms
  ip netns exec "$(netlab_ns inet)" tc qdisc replace dev "h$i" root tbf rate "$2" burst 10kb latency 50ms
}

netlab_down() {
  [ -n "${NETLAB_STATE:-}" ] && [ -d "$NETLAB_STATE" ] || return 0
  local pid ns tries
  if [ -f "$NETLAB_STATE/pids" ]; then
    while read -r pid; do
      [ -n "$pid" ] && kill "$pid" 2>/dev/null
    done <"$NETLAB_STATE/pids"
    while read -r pid; do
      [ -n "$pid" ] || continue
      for tries in $(seq 40); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
      done
      kill -9 "$pid" 2>/dev/null
    done <"$NETLAB_STATE/pids"
    : >"$NETLAB_STATE/pids"
  fi
  if [ -f "$NETLAB_STATE/namespaces" ]; then
    tac "$NETLAB_STATE/namespaces" | while read -r ns; do
      [ -n "$ns" ] && ip netns del "$ns" 2>/dev/null
    done
    : >"$NETLAB_STATE/namespaces"
  fi
  return 0
}

# For lab test scripts: a fresh state folder under /tmp named after the test,
# and traps that tear the lab down and remove the folder at exit (calling the
# script's own function netlab_test_cleanup first when it has one).
netlab_test_init() {
  echo "lab test: uses the namespace lab (tests/lab/netlab.sh)"
  NETLAB_STATE=$(mktemp -d "/tmp/netlab-$1.XXXXXX")
  export NETLAB_STATE
  trap '_netlab_test_exit' EXIT
  trap 'exit 1' INT TERM
}

_netlab_test_exit() {
  declare -F netlab_test_cleanup >/dev/null && netlab_test_cleanup
  netlab_down
  rm -rf "$NETLAB_STATE"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -uo pipefail
  cmd=${1:-}
  shift || true
  case "$cmd" in
    up) netlab_up "$@" ;;
    down) netlab_down ;;
    exec|ns|addr|mac|loss|rate|delay|forward) "netlab_$cmd" "$@" ;;
    _build) set -e; _netlab_build "$@" ;;
    *) sed -n '2,55p' "$0" >&2; exit 2 ;;
  esac
fi

# zelcat_pair.sh: sourced by lab scripts after netlab.sh. Runs one zelcat
# session between two hosts of a running lab: `zelcat --listen` on one,
# `zelcat --id` on the other with a file as input, and checks that the
# listener wrote the same bytes.
#
#   zelcat_pair LISTENER CONNECTOR FILE OUTDIR [TIMEOUT_S]
#
# Needs the array `zelcat` (the command, an emulator in front when
# cross-built). Each node uses the lab's coturn (its primary address listed
# ZELCAT_PAIR_STUN_COPIES times, 1 by default, so that a lost STUN answer on a
# lossy path moves on to the "next" server) and the lab's kest-signal; its
# node id is its MAC. OUTDIR gets listen.err, connect.err, out.bin and result
# (one line: ok | failed: REASON). Returns 0 when both ends exited 0 and the
# bytes match. Fields of the .err files: zelcat_field FILE KEY.
# ZELCAT_PAIR_TURN="user:password:realm" (the lab's NETLAB_TURN) gives both
# nodes the lab's coturn as TURN server; ZELCAT_PAIR_ENV adds NAME=VALUE words,
# ZELCAT_PAIR_LISTEN_ENV more for the listener only.

zelcat_field() {  # file key
  sed -n "s/^zelcat: $2: //p" "$1" | head -n 1
}

_zelcat_env() {
  local stun="" k
  for ((k = 0; k < ${ZELCAT_PAIR_STUN_COPIES:-1}; k++)); do
    stun+="${stun:+,}$NETLAB_STUN_PRIMARY:3478"
  done
  local turn=""
  if [ -n "${ZELCAT_PAIR_TURN:-}" ]; then
    local cred=${ZELCAT_PAIR_TURN%:*}
    turn="KEST_TURN_SERVER=$NETLAB_STUN_PRIMARY:3478 KEST_TURN_USER=${cred%%:*} KEST_TURN_PASS=${cred#*:}"
  fi
  echo "KEST_STUN_SERVERS=$stun KEST_SIGNAL_HOST=$NETLAB_STUN_PRIMARY KEST_SIGNAL_PORT=$NETLAB_SIGNAL_PORT $turn ${ZELCAT_PAIR_ENV:-}"
}

zelcat_pair() {
  local listener=$1 connector=$2 file=$3 out=$4 limit=${5:-120}
  local lid cid lpid cpid t lst cst
  mkdir -p "$out"
  rm -f "$out"/*
  lid=$(netlab_mac "$listener") && cid=$(netlab_mac "$connector") || return 1
  # shellcheck disable=SC2046
  netlab_bg "$listener" env $(_zelcat_env) ${ZELCAT_PAIR_LISTEN_ENV:-} timeout "$limit" "${zelcat[@]}" --listen --self "$lid" --wait "$limit" \
    </dev/null >"$out/out.bin" 2>"$out/listen.err"
  lpid=$NETLAB_BG_PID
  # The listener is ready once its NAT type is known and a socket pooled.
  for ((t = 0; t < limit * 10; t++)); do
    grep -q '^zelcat: waiting for a connect' "$out/listen.err" 2>/dev/null && break
    kill -0 "$lpid" 2>/dev/null || break
    sleep 0.1
  done
  # shellcheck disable=SC2046
  netlab_bg "$connector" env $(_zelcat_env) timeout "$limit" "${zelcat[@]}" --id "$lid" --self "$cid" \
    <"$file" >/dev/null 2>"$out/connect.err"
  cpid=$NETLAB_BG_PID
  wait "$cpid"
  cst=$?
  # A listener that never connected is not waited for; it gets a few seconds
  # to report the failed connect (its punching started a little later).
  if ! grep -q '^zelcat: connected:' "$out/listen.err"; then
    for ((t = 0; t < 50; t++)); do
      grep -q '^zelcat: a connect from .* failed' "$out/listen.err" && break
      sleep 0.1
    done
    kill "$lpid" 2>/dev/null
  fi
  wait "$lpid"
  lst=$?
  if [ "$cst" = 0 ] && [ "$lst" = 0 ] && cmp -s "$file" "$out/out.bin"; then
    echo ok >"$out/result"
    return 0
  fi
  local why
  why=$(sed -n 's/^zelcat: failed: //p' "$out/connect.err" "$out/listen.err" | head -n 1)
  [ -n "$why" ] || why="exit $cst/$lst, $(stat -c %s "$out/out.bin") of $(stat -c %s "$file") bytes"
  echo "failed: $why" >"$out/result"
  return 1
}

#!/usr/bin/env bash
# The call on a machine whose only network interface is loopback, in a
# network of the test's own: the room server has no address for media, and
# the call ends at once saying so; with scripts/call-network.sh up (what
# make run does) the call's media connects.
# Usage: loopback_only_call.sh SOURCE_DIR CALL_PEER
set -uo pipefail
src=$1
peer=$2
if [ -z "${ZENTA_LOOPBACK_ONLY:-}" ]; then
  export ZENTA_LOOPBACK_ONLY=1
  if [ "$(id -u)" -eq 0 ]; then ns=(unshare --net); else ns=(unshare --user --map-root-user --net); fi
  if ! "${ns[@]}" true 2>/dev/null; then
    echo "CALL TEST SKIPPED: no private network (${ns[*]} is refused)"
    exit 0
  fi
  exec "${ns[@]}" "$0" "$@"
fi

work=$(mktemp -d)
janus_pid=
cleanup() {
  [ -n "$janus_pid" ] && kill "$janus_pid" 2>/dev/null && wait "$janus_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$work"/*.log; do echo "== $f"; tail -20 "$f"; done; exit 1; }
ip link set lo up
head -c 24 /dev/urandom | base64 >"$work/secret"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

# Starts the room server (args: folder, further switches); waits for "ready".
start_janus() {
  python3 "$src/localplatform/call_service.py" janus --dir "$work/$1" --port "$port" --secret-file "$work/secret" \
    "${@:2}" >"$work/$1.log" 2>&1 &
  janus_pid=$!
  # A bound against a hang only: a loaded machine takes its time.
  local start=$SECONDS
  while [ $((SECONDS - start)) -lt 60 ]; do
    grep -q '^ready' "$work/$1.log" && return 0
    kill -0 "$janus_pid" 2>/dev/null || break
    sleep 0.05
  done
  fail "the room server did not start"
}
stop_janus() { kill "$janus_pid"; wait "$janus_pid" 2>/dev/null; janus_pid=; }
# Runs the teacher's side until a line matching $2 or $3 seconds (log $1).
call() {
  local token
  token=$(python3 "$src/localplatform/call_service.py" token --dir "$work/$1" --room class-3101 --role teacher)
  "$peer" --server "http://127.0.0.1:$port/janus" --room class-3101 --user teacher_1 --token "$token" \
    </dev/null >"$work/$1-peer.log" 2>&1 &
  local pid=$! start=$SECONDS
  while [ $((SECONDS - start)) -lt "$3" ] && kill -0 $pid 2>/dev/null; do
    grep -q "$2" "$work/$1-peer.log" && break
    sleep 0.1
  done
  kill $pid 2>/dev/null
  wait $pid 2>/dev/null
  echo "$1: $((SECONDS - start)) s"
  grep -q "$2" "$work/$1-peer.log"
}

# Loopback only: the call ends with the reason. The call's own bounds are 60 s
# to get as far as its offer and 10 s from there to a media connection; on a
# busy or instrumented machine the first part alone can take several seconds,
# so the wait is those bounds, not a guess at how fast this machine is.
[ -z "$("$src/scripts/call-network.sh" address)" ] || fail "the test's network has more than loopback"
start_janus bare
call bare '^exit 4' 75 || fail "the call on loopback only did not end with a connection failure"
# Janus refuses the offer, or takes it and hangs up once its gathering fails:
# either way the teacher is told why.
grep -Eq '^error -3303 .*(cannot take the media|ended the media connection)' "$work/bare-peer.log" ||
  fail "no reason given"
stop_janus

# What make run does there: the call's media connects.
address=$("$src/scripts/call-network.sh" up) || fail "call-network.sh up"
[ "$address" = 127.0.0.2 ] || fail "call-network.sh gave $address"
start_janus prepared --interface "$address"
# The call's own bounds (60 s to be ready to send, 10 s from the offer) decide.
call prepared '^published' 90 || fail "no media connection with the address of call-network.sh"
"$src/scripts/call-network.sh" down
[ -z "$("$src/scripts/call-network.sh" address)" ] || fail "call-network.sh down left the interface"
echo "PASS"

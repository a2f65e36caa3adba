#!/usr/bin/env bash
# Runs the studio from the runnable tree against the local teaching platform
# (127.0.0.1:37080, vexa's built-in default) and nginx's RTMP module
# (127.0.0.1:19350). Both are stopped when vexa exits.
set -euo pipefail
build_dir=${1:-build}
cd "$(dirname "$0")/.."
root=$PWD
build_dir=$(realpath -m "$build_dir")
state_dir="$build_dir/run/localplatform"
nginx_dir="$build_dir/run/nginx"
# Other ports for a second copy beside a running one.
web_port=${ZENTA_WEB_PORT:-37080}
rtmp_port=${ZENTA_RTMP_PORT:-19350}
# The room server of the video call (Janus, started by the local platform).
call_port=${ZENTA_CALL_PORT:-37088}
python=/usr/bin/python3
[ -x "$python" ] || python=python3

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A port that is taken: tell whether a previous run of ours still holds it.
explain_taken() {
  local port=$1 what=$2 pidfile=$3
  if [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
    echo "port $port is still held by the $what of a previous run (pid $(cat "$pidfile"))." >&2
    echo "Stop it with: kill $(cat "$pidfile")" >&2
  else
    echo "port $port is in use by another program; the $what cannot start." >&2
  fi
  exit 1
}

[ -x "$build_dir/run/bin/64bit/vexa" ] || { echo "no vexa in $build_dir/run/bin/64bit; build first" >&2; exit 1; }
mkdir -p "$state_dir"
port_open $web_port && explain_taken $web_port "local platform" "$state_dir/server.pid"
port_open $rtmp_port && explain_taken $rtmp_port "RTMP server (nginx)" "$nginx_dir/pid"
port_open $call_port && explain_taken $call_port "room server (Janus)" "$state_dir/server.pid"

server_pid=
made_call_link=
cleanup() {
  if [ -n "$made_call_link" ]; then "$root/scripts/call-network.sh" down || true; fi
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    rm -f "$state_dir/server.pid"
  fi
  "$root/scripts/nginx-rtmp.sh" stop "$nginx_dir" || true
  if [ -n "${ZENTA_XVFB_PID:-}" ]; then kill "$ZENTA_XVFB_PID" 2>/dev/null || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The call's media needs an interface other than loopback; a machine with
# none gets one for the run (as root), or is told what is missing.
call_interface=${ZENTA_CALL_INTERFACE:-}
if [ -z "$call_interface" ] && [ -z "$("$root/scripts/call-network.sh" address 2>/dev/null)" ]; then
  if call_interface=$("$root/scripts/call-network.sh" up); then
    made_call_link=1
    echo "no network interface but loopback: the call's media uses $call_interface on zcall0 while the studio runs"
  else
    call_interface=
  fi
fi

# The local platform; its first line tells that it listens.
"$python" "$root/localplatform/server.py" --port $web_port --rtmp-port $rtmp_port \
  --log-dir "$state_dir" --janus-port $call_port --janus-dir "$build_dir/run/janus" \
  ${call_interface:+--janus-interface "$call_interface"} \
  >"$state_dir/stdout.log" 2>"$state_dir/stderr.log" &
server_pid=$!
echo "$server_pid" >"$state_dir/server.pid"
for _ in $(seq 100); do
  grep -q '^listening on' "$state_dir/stdout.log" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$state_dir/stderr.log" >&2; echo "the local platform did not start" >&2; exit 1; }
  sleep 0.05
done
grep -q '^listening on' "$state_dir/stdout.log" || { echo "the local platform did not start in time" >&2; exit 1; }
echo "local platform: http://127.0.0.1:$web_port/ (logs in $state_dir)"
if port_open $call_port; then
  echo "room server: http://127.0.0.1:$call_port/janus; a student joins from a browser at http://127.0.0.1:$web_port/call/student (README: Video call)"
else
  echo "the room server (janus) did not start: the video call is not available (see $build_dir/run/janus/janus.log)" >&2
fi

"$root/scripts/nginx-rtmp.sh" start "$nginx_dir" $rtmp_port >/dev/null
echo "RTMP server: rtmp://127.0.0.1:$rtmp_port/live (recordings in $nginx_dir/rec)"

export ZENTA_API_BASE_URL="http://127.0.0.1:$web_port/"
export ZENTA_TEACHER_WEB_BASE="http://127.0.0.1:$web_port/#/"
export ZENTA_CALL_SERVER_URL="http://127.0.0.1:$call_port/janus"

# A display of our own only when there is no usable one. xvfb.sh sets its own
# exit trap; ours, set again below, stops its Xvfb too.
. "$root/scripts/xvfb.sh"
zenta_start_xvfb
trap cleanup EXIT
# The web engine's sandbox stays on for an ordinary user: the engine takes
# this variable set to anything, even 0, for "off" (as root the studio turns
# the sandbox off itself, which Chromium requires there).

cd "$build_dir/run/bin/64bit"
status=0
./vexa || status=$?
exit $status

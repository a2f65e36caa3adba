#!/usr/bin/env bash
# make run as an ordinary user: scripts/run.sh started by a user of its own,
# with the PATH that Debian gives such a user (no /usr/sbin), brings up the
# local platform, nginx and the sign-in window. Needs root (to make the
# user); skipped otherwise.
# Usage: run_as_user.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$(realpath "$1")
build=$(realpath "$2")
if [ "$(id -u)" -ne 0 ] || ! command -v useradd >/dev/null 2>&1; then
  echo "RUN TEST SKIPPED: needs root to make a user"
  exit 0
fi
[ -x "$build/run/bin/64bit/vexa" ] || { echo "FAIL: no vexa in $build/run"; exit 1; }

user=zrun$$
work=$(mktemp -d)
run_pid=
cleanup() {
  if [ -n "$run_pid" ]; then
    # The run's own processes, by its session (run.sh stops what it started).
    kill -TERM -- "-$run_pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 -- "-$run_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$run_pid" 2>/dev/null
  fi
  userdel -r "$user" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$work"/run.log "$work"/build/run/localplatform/stderr.log "$work"/build/run/nginx/error.log; do
    [ -f "$f" ] && { echo "== $f"; tail -30 "$f"; }
  done
  exit 1
}

useradd -m -s /bin/bash "$user" || fail "useradd"
# The runnable tree in a build folder that the user owns (the run keeps its
# servers' files under it).
mkdir -p "$work/build"
cp -a "$build/run" "$work/build/run" || fail "copying the runnable tree"
chown -R "$user:" "$work/build"
# The scripts and the platform's files too: the checkout may lie where only
# root can reach (a home or a private temporary folder).
mkdir -p "$work/src"
tar -C "$src" --exclude='./build*' --exclude='./.git' -cf - . | tar -C "$work/src" -xf - || fail "copying the sources"
chmod -R a+rX "$work/src"
chmod 755 "$work"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
web=$(free_port) rtmp=$(free_port) call=$(free_port)

# Exactly what such a user has: Debian's /etc/profile PATH, the home folder,
# no display (the run starts its own Xvfb).
setsid setpriv --reuid="$user" --regid="$user" --init-groups \
  env -i HOME="/home/$user" USER="$user" LOGNAME="$user" SHELL=/bin/bash LANG=C.UTF-8 \
  PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games \
  ZENTA_WEB_PORT="$web" ZENTA_RTMP_PORT="$rtmp" ZENTA_CALL_PORT="$call" \
  bash "$work/src/scripts/run.sh" "$work/build" >"$work/run.log" 2>&1 </dev/null &
run_pid=$!

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Until each comes up or the run ends; the bound only against a hang.
wait_for() {
  local what=$1 start=$SECONDS
  shift
  while [ $((SECONDS - start)) -lt 120 ]; do
    "$@" && { echo "$what: up after $((SECONDS - start)) s"; return 0; }
    kill -0 "$run_pid" 2>/dev/null || fail "the run ended before $what came up"
    sleep 0.2
  done
  fail "$what did not come up"
}
owned_by_user() { [ "$(stat -c %U "/proc/$1" 2>/dev/null)" = "$user" ]; }
nginx_up() {
  port_open "$rtmp" && [ -f "$work/build/run/nginx/pid" ] && owned_by_user "$(cat "$work/build/run/nginx/pid")"
}
# The sign-in window: its page loaded (the platform logs it), and the
# window is on the run's display.
sign_in_page() { grep -q 'page=login&event=load' "$work/build/run/localplatform/requests.log" 2>/dev/null; }
sign_in_window() {
  local socket display
  for socket in /tmp/.X11-unix/X*; do
    [ "$(stat -c %U "$socket" 2>/dev/null)" = "$user" ] || continue
    display=:${socket##*/X}
    xwininfo -display "$display" -root -tree 2>/dev/null | grep -q '"vexa"' && return 0
  done
  return 1
}

wait_for "the local platform" port_open "$web"
owned_by_user "$(cat "$work/build/run/localplatform/server.pid")" || fail "the platform is not the user's"
wait_for "nginx" nginx_up
wait_for "the sign-in page" sign_in_page
wait_for "the sign-in window" sign_in_window
grep -q "command not found" "$work/run.log" && fail "a command was not found"
echo "PASS"

#!/usr/bin/env bash
# nginx-rtmp.sh start DIR PORT: runs nginx's RTMP module on 127.0.0.1:PORT with
#   its files in DIR (recordings in DIR/rec) and prints the pid once it listens.
# nginx-rtmp.sh stop DIR: stops it.
set -euo pipefail
cmd=${1:?start|stop}
dir=$(realpath -m "${2:?folder}")
here=$(cd "$(dirname "$0")" && pwd)
case "$cmd" in
start)
  port=${3:?port}
  module=/usr/lib/nginx/modules/ngx_rtmp_module.so
  [ -f "$module" ] || { echo "nginx rtmp module missing: $module" >&2; exit 1; }
  mkdir -p "$dir/rec" "$dir/logs"
  sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$port|g" -e "s|@MODULE@|$module|g" \
    "$here/../localplatform/nginx-rtmp.conf.in" >"$dir/nginx.conf"
  # Debian puts nginx in /usr/sbin, which an ordinary user's PATH lacks.
  nginx=$(PATH="$PATH:/usr/local/sbin:/usr/sbin:/sbin" command -v nginx) ||
    { echo "nginx is missing (Debian package nginx)" >&2; exit 1; }
  # -e: the log before the configuration is read is ours too, not the
  # system's (which only root may write).
  "$nginx" -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" >"$dir/stdout.log" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/pid"
  # Until it listens or exits; the bound only against a hung server (a busy
  # machine can take seconds).
  for _ in $(seq 1200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$pid"; exit 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "nginx did not start; see $dir/error.log" >&2
  cat "$dir/error.log" "$dir/stdout.log" >&2 || true
  exit 1
  ;;
stop)
  [ -f "$dir/pid" ] && kill "$(cat "$dir/pid")" 2>/dev/null || true
  ;;
*) echo "usage: $0 start DIR PORT | stop DIR" >&2; exit 2 ;;
esac

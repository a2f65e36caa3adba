#!/usr/bin/env bash
# Streaming benchmark: our libobs types and the whole studio against the
# ffmpeg command line with the same encoder settings, all to nginx's RTMP
# module on 127.0.0.1.
#   bench/run.sh [BUILD_DIR]      (BENCH_SECONDS=60 by default; BENCH_STEPS
#                                 picks steps: ours,ours-cpu,studio,ffmpeg)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
seconds=${BENCH_SECONDS:-60}

. scripts/xvfb.sh
zenta_start_xvfb
work=$(mktemp -d)
cleanup() {
  scripts/nginx-rtmp.sh stop "$work/nginx" || true
  [ -n "${ZENTA_XVFB_PID:-}" ] && kill "$ZENTA_XVFB_PID" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
scripts/nginx-rtmp.sh start "$work/nginx" "$port" >/dev/null
ffmpeg -v error -f lavfi -i testsrc=size=320x180:rate=1 -frames:v 1 "$work/picture.png"

python3 bench/compare.py --bench "$build/bench/zenta_stream_bench" --port "$port" \
  --image "$work/picture.png" --seconds "$seconds" \
  --studio-bench "$build/bench/zenta_studio_bench" --bin-dir "$build/run/bin/64bit" \
  --rec-dir "$work/nginx/rec" \
  ${BENCH_STEPS:+--steps "$BENCH_STEPS"}

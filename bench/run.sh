#!/usr/bin/env bash
# Streaming benchmark: our libobs types and the whole studio against the
# ffmpeg command line doing the same jobs, all to nginx's RTMP module on
# 127.0.0.1, on an X display of its own (1920x1080).
#   bench/run.sh [BUILD_DIR]      (BENCH_SECONDS=60, BENCH_RUNS=3 by default;
#                                 BENCH_STEPS picks steps, see compare.py;
#                                 BENCH_LOAD=1: only the class live and
#                                 recorded beside stress-ng on every core;
#                                 BENCH_STRESS=N: stress-ng --cpu N beside
#                                 every side)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
seconds=${BENCH_SECONDS:-60}
runs=${BENCH_RUNS:-3}

. scripts/xvfb.sh
ZENTA_FORCE_XVFB=1 zenta_start_xvfb
work=$(mktemp -d)
slide_pid=
cleanup() {
  [ -n "$slide_pid" ] && kill "$slide_pid" 2>/dev/null || true
  scripts/nginx-rtmp.sh stop "$work/nginx" || true
  [ -n "${ZENTA_XVFB_PID:-}" ] && kill "$ZENTA_XVFB_PID" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
scripts/nginx-rtmp.sh start "$work/nginx" "$port" >/dev/null
ffmpeg -v error -f lavfi -i testsrc=size=320x180:rate=1 -frames:v 1 "$work/picture.png"
# The teacher's moving class's picture: the same, half transparent.
ffmpeg -v error -i "$work/picture.png" -vf format=rgba,colorchannelmixer=aa=0.5 "$work/picture-half.png"
# What the shared screen shows (under the studio's own windows): a still
# 1920x1080 slide, the same for the studio and for ffmpeg's x11grab.
ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080 -frames:v 1 "$work/slide.png"
# The documents class's course page, as the platform hands pages out (JPEG),
# and the whiteboard's own white page.
ffmpeg -v error -i "$work/slide.png" -q:v 2 "$work/page.jpg"
ffmpeg -v error -f lavfi -i color=c=white:s=1920x1080 -frames:v 1 -q:v 2 "$work/white.jpg"
# The moving class's clip: 10 s of a moving 1920x1080 30 fps picture with a
# tone, as a teacher's H.264 video (looped by both sides).
ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -t 10 -c:v libx264 -preset veryfast -b:v 6M -pix_fmt yuv420p -g 60 -c:a aac -b:a 160k "$work/clip.mp4"
SDL_AUDIODRIVER=dummy ffplay -v error -an -noborder -left 0 -top 0 -x 1920 -y 1080 "$work/slide.png" \
  >/dev/null 2>&1 &
slide_pid=$!

python3 bench/compare.py --bench "$build/bench/zenta_stream_bench" --port "$port" \
  --image "$work/picture.png" --seconds "$seconds" --runs "$runs" \
  --studio-bench "$build/bench/zenta_studio_bench" --bin-dir "$build/run/bin/64bit" \
  --rec-dir "$work/nginx/rec" --clip "$work/clip.mp4" --half-image "$work/picture-half.png" \
  --page "$work/page.jpg" --white-page "$work/white.jpg" --call-student "$build/tests/call_peer" \
  ${BENCH_STEPS:+--steps "$BENCH_STEPS"} ${BENCH_STRESS:+--stress "$BENCH_STRESS"} ${BENCH_LOAD:+--load} \
  ${BENCH_STEP_GAP:+--step-gap "$BENCH_STEP_GAP"} ${BENCH_KEEP_LOGS:+--keep-logs "$BENCH_KEEP_LOGS"}

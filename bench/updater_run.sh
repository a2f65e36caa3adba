#!/usr/bin/env bash
# Updater benchmark: a 20-file, 500 MB step downloaded over loopback from the
# local update service, verified and installed, against sha1sum + cp of the
# same files, three times.
#   bench/updater_run.sh [BUILD_DIR]   (BENCH_UPDATER_MB=500, BENCH_UPDATER_RUNS=3, BENCH_UPDATER_FILES=20)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
QT_QPA_PLATFORM=offscreen "$build/bench/zenta_updater_bench" --bin-dir "$build/run/bin/64bit" \
  --megabytes "${BENCH_UPDATER_MB:-500}" --runs "${BENCH_UPDATER_RUNS:-3}" --files "${BENCH_UPDATER_FILES:-20}"

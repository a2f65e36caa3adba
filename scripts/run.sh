#!/usr/bin/env bash
# Runs the studio from the runnable tree.
set -euo pipefail
build_dir=${1:-build}
cd "$(dirname "$0")/.."
root=$PWD
. scripts/xvfb.sh
zenta_start_xvfb
export QTWEBENGINE_DISABLE_SANDBOX=${QTWEBENGINE_DISABLE_SANDBOX:-$([ "$(id -u)" -eq 0 ] && echo 1 || echo 0)}
cd "$build_dir/run/bin/64bit"
./vexa

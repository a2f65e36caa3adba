#!/usr/bin/env bash
# Runs the test suite under an Xvfb of its own. Tests start the servers they
# need (local platform, nginx) themselves, on free ports of 127.0.0.1.
set -euo pipefail
build_dir=${1:-build}
cd "$(dirname "$0")/.."
. scripts/xvfb.sh
ZENTA_FORCE_XVFB=1 zenta_start_xvfb
export QTWEBENGINE_DISABLE_SANDBOX=1
export QT_XCB_GL_INTEGRATION=xcb_egl
export XDG_CONFIG_HOME=$(mktemp -d)
jobs=${CTEST_PARALLEL_LEVEL:-$(nproc)}
cd "$build_dir"
ctest --output-on-failure -j "$jobs"

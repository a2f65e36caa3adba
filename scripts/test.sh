#!/usr/bin/env bash
# Runs the test suite under an Xvfb of its own. Tests start the servers they
# need (local platform, nginx) themselves, on free ports of 127.0.0.1.
set -euo pipefail
build_dir=${1:-build}
shift || true
cd "$(dirname "$0")/.."
. scripts/xvfb.sh
ZENTA_FORCE_XVFB=1 zenta_start_xvfb
export QTWEBENGINE_DISABLE_SANDBOX=1
export QT_XCB_GL_INTEGRATION=xcb_egl
export XDG_CONFIG_HOME=$(mktemp -d)
# Several tests stream and encode in real time under a software renderer: more
# than four at once starve each other's frame timing.
cores=$(nproc)
jobs=${CTEST_PARALLEL_LEVEL:-$(( cores < 4 ? cores : 4 ))}
cd "$build_dir"
# Further arguments go to ctest (e.g. -R test_livewindow).
ctest --output-on-failure -j "$jobs" "$@"

#!/usr/bin/env bash
# The test suite built with AddressSanitizer and UBSan (ZENTA_SANITIZE=ON) in
# a build folder of its own. Any report in our code fails the test it ran in;
# leaks in system libraries are suppressed (scripts/sanitizer/*.supp).
set -euo pipefail
build_dir=${1:-build-asan}
shift || true
here=$(cd "$(dirname "$0")" && pwd)
supp="$here/sanitizer"
# The program's own crash handler must see its signals (the crash tests).
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_odr_violation=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:allow_user_segv_handler=1:${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp:${UBSAN_OPTIONS:-}"
# The instrumented programs run about half as fast: fewer at once keeps the
# real-time tests within their waits.
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-2}
exec "$here/test.sh" "$build_dir" "$@"

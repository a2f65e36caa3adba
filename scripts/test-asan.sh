#!/usr/bin/env bash
# The test suite built with AddressSanitizer and UBSan (ZENTA_SANITIZE=ON) in
# a build folder of its own. Every report, from a test or from a program a
# test started, is written to a file of its own; any such file fails the run.
# Leaks in system libraries are suppressed (scripts/sanitizer/*.supp).
set -euo pipefail
build_dir=${1:-build-asan}
shift || true
here=$(cd "$(dirname "$0")" && pwd)
supp="$here/sanitizer"
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
# The program's own crash handler must see its signals (the crash tests).
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_odr_violation=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:allow_user_segv_handler=1:log_path=$reports/asan:${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp:log_path=$reports/ubsan:${UBSAN_OPTIONS:-}"
# The instrumented programs run about half as fast: fewer at once keeps the
# real-time tests within their waits, and a test that misses one of its waits
# gets a second try. A sanitizer report fails the run whatever the retry did.
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-2}
status=0
"$here/test.sh" "$build_dir" --repeat until-pass:2 "$@" || status=$?
if compgen -G "$reports/*" >/dev/null; then
  for report in "$reports"/*; do
    echo "==== sanitizer report $(basename "$report")"
    cat "$report"
  done
  echo "sanitizer reports: $(ls "$reports" | wc -l) (see above)" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"

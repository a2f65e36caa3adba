#!/usr/bin/env bash
# The test suite built with AddressSanitizer and UBSan (ZENTA_SANITIZE=ON) in
# a build folder of its own. Every AddressSanitizer report, from a test or
# from a program a test started, is written to a file of its own; UBSan
# writes to the program's error output. Any report fails the run.
# Leaks in system libraries are suppressed (scripts/sanitizer/*.supp).
set -euo pipefail
build_dir=${1:-build-asan}
shift || true
here=$(cd "$(dirname "$0")" && pwd)
supp="$here/sanitizer"
# SANITIZER_REPORTS=dir keeps the reports there (asan.<program>.<pid>).
if [ -n "${SANITIZER_REPORTS:-}" ]; then
  reports=$(mkdir -p "$SANITIZER_REPORTS" && cd "$SANITIZER_REPORTS" && pwd)
else
  reports=$(mktemp -d)
fi
output=$(mktemp)
trap 'rm -f "$output"; [ -n "${SANITIZER_REPORTS:-}" ] || rm -rf "$reports"' EXIT
# The program's own crash handler must see its signals (the crash tests).
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_odr_violation=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:allow_user_segv_handler=1:log_path=$reports/asan:log_exe_name=1:${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp:${UBSAN_OPTIONS:-}"
# Without a session bus, libdbus forks to start one from a thread of the
# program; under the sanitizer that child can hang in the allocator's lock and
# spin on after its parent is gone. An address that cannot connect keeps it
# from forking.
export DBUS_SESSION_BUS_ADDRESS=unix:path=$reports/no-session-bus
# The instrumented programs run about half as fast: fewer at once keeps the
# real-time tests within their waits. A test that fails gets a second try
# (most that fail there missed a real-time wait), and the run ends by naming
# every test that failed a first try. A sanitizer report fails the run whatever the retry did.
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-2}
status=0
"$here/test.sh" "$build_dir" --repeat until-pass:2 "$@" 2>&1 | tee "$output" || status=$?
retried=$(grep -E 'Test +#[0-9]+: ' "$output" | grep -F '***' | grep -vE '\*\*\*(Skipped|Not Run)' |
  sed -E 's/.*Test +#[0-9]+: ([^ ]+) .*/\1/' | sort -u | tr '\n' ' ' || true)
[ -z "$retried" ] || echo "failed their first try (see above; a second try ran): $retried"
found=0
if compgen -G "$reports/*" >/dev/null; then
  for report in "$reports"/*; do
    echo "==== sanitizer report $(basename "$report")"
    cat "$report"
  done
  found=$(ls "$reports" | wc -l)
fi
undefined=$(grep -c 'runtime error:' "$output" || true)
if [ "$found" -ne 0 ] || [ "$undefined" -ne 0 ]; then
  echo "sanitizer reports: $found in files (see above), $undefined of undefined behaviour in the test output" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"

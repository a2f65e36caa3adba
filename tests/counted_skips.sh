#!/usr/bin/env bash
# Runs one test program for ctest. A run that failed nothing but skipped
# something (QtTest's "SKIP" lines) ends with 77, which ctest counts as
# skipped rather than passed; a failure stays a failure whatever else it
# skipped (ctest's SKIP_REGULAR_EXPRESSION would hide it).
set -uo pipefail
output=$(mktemp)
"$@" 2>&1 | tee "$output"
status=${PIPESTATUS[0]}
skipped=$(grep -c '^SKIP   : ' "$output")
rm -f "$output"
if [ "$status" -eq 0 ] && [ "$skipped" -gt 0 ]; then
  exit 77
fi
# Ended by a signal: end by it too, so that ctest names it.
if [ "$status" -gt 128 ] && [ "$status" -lt 160 ]; then
  ulimit -c 0
  kill -s "$((status - 128))" $$
fi
# 77 of the program's own is a failure count, not a skip.
[ "$status" -ne 77 ] || status=1
exit "$status"

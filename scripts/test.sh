#!/usr/bin/env bash
# Sets up the machine, builds the normal and the sanitizer build, and runs every test in both:
# the unit tests in parallel, then the end-to-end tests (real program, Chromium under a private
# Xvfb, the demo server) one at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --asan

# Chromium under ASan's process is not instrumented; only our own code is checked.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=86"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

status=0
for dir in build build-asan; do
  echo "== tests in $dir"
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" -LE e2e || status=1
  ctest --test-dir "$dir" --output-on-failure -L e2e || status=1
done
exit $status

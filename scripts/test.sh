#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors, and runs every test:
# the normal build, then the sanitizer builds of the core, server and session tests.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)
export CTEST_PARALLEL_LEVEL=$jobs
export QT_QPA_PLATFORM=offscreen

step() { printf '\n== %s\n' "$*"; }

step "format check"
scripts/format.sh --check

step "build (ci preset)"
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
step "tests (ci preset)"
ctest --preset ci -j "$jobs" --label-exclude 'sanitizer-skip'

step "build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
step "tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --preset asan -j "$jobs" --label-regex 'unit|integration|hostile' --label-exclude 'sanitizer-skip'

echo
echo "all tests passed"

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds everything with warnings as errors, and runs every test: the
# normal build (unit, integration, hostile and GUI tests; as root also the network namespace
# tests), the Windows units under Wine, then the
# core, server and session tests again under AddressSanitizer + UndefinedBehaviorSanitizer, the
# session tests under ThreadSanitizer, and a short run of every fuzz target. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

scripts/install-deps.sh
jobs=$(nproc)
export CTEST_PARALLEL_LEVEL=$jobs
export QT_QPA_PLATFORM=offscreen
# Compiler cache entries keyed relative to the checkout, so a fresh clone elsewhere hits them.
export CCACHE_BASEDIR=$repo CCACHE_NOHASHDIR=1
# Tests never touch the user's keyring or key file.
test_home=$(mktemp -d "${TMPDIR:-/tmp}/velorin-test-home.XXXXXX")
trap 'rm -rf "$test_home"' EXIT
export VELORIN_SECRET_KEY_DIR="$test_home/secret-key"

step() { printf '\n== %s\n' "$*"; }

step "format check"
scripts/format.sh --check
step "include layers"
scripts/check-layers.sh

step "build (warnings as errors)"
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
step "unit, integration and GUI tests"
ctest --preset ci -j "$jobs" --label-exclude 'hostile|netns'
step "hostile tests"
ctest --preset ci -j "$jobs" --label-regex hostile
step "network namespace tests"
if [ "$(id -u)" = 0 ]; then
    ctest --preset ci -j "$jobs" --label-regex netns
else
    echo "skipped: they make network namespaces, a bridge and nftables rules, which needs root"
fi

step "Windows units under Wine"
VELORIN_WINDOWS_JOBS=$jobs scripts/test-windows.sh

step "build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
step "tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS="suppressions=$repo/tests/lsan-suppressions.txt" ctest --preset asan -j "$jobs" --label-regex 'unit|integration|hostile'

step "build (ThreadSanitizer, session tests)"
cmake --preset tsan >/dev/null
mapfile -t session_tests < <(cd tests/integration && ls test_session_*.cpp | sed 's/^test_/integration_test_/; s/\.cpp$//')
cmake --build --preset tsan -j "$jobs" --target "${session_tests[@]}"
step "session tests (ThreadSanitizer)"
for test in "${session_tests[@]}"; do
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$repo/tests/tsan-suppressions.txt" \
        "build/tsan/tests/$test" --gtest_brief=1
done

if [ -x scripts/fuzz.sh ]; then
    step "fuzz targets (10 seconds each)"
    scripts/fuzz.sh 10
fi

echo
echo "all tests passed"

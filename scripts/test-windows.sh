#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Windows-only units and their tests with mingw-w64 and runs them under Wine: DPAPI,
# the settings file, the partial file, the user folders and process facts, the start at login
# (the Run key), and the self-update script run by Wine's command interpreter. Exits non-zero when a test fails and when Wine cannot
# start. The Wine prefix lives outside the checkout (VELORIN_WINEPREFIX, by default in the user's
# cache folder); the first run makes it, which takes a while.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

build=${VELORIN_WINDOWS_BUILD:-$repo/build/windows}
export WINEPREFIX=${VELORIN_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/velorin/wine-prefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$repo} CCACHE_NOHASHDIR=1

for tool in x86_64-w64-mingw32-g++ wine wineboot; do
    command -v "$tool" >/dev/null || { echo "test-windows: $tool is missing (run scripts/install-deps.sh)" >&2; exit 1; }
done

echo "test-windows: building in $build"
cmake -S tests/windows -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build" -j "${VELORIN_WINDOWS_JOBS:-$(nproc)}"

echo "test-windows: starting Wine in $WINEPREFIX"
if ! answer=$(mkdir -p "$(dirname "$WINEPREFIX")" 2>&1 && timeout 300 wine cmd.exe /c echo velorin-wine-ready 2>&1) ||
    [[ "$answer" != *velorin-wine-ready* ]]; then
    echo "test-windows: FAILED: Wine cannot start in $WINEPREFIX:" >&2
    printf '%s\n' "$answer" >&2
    exit 1
fi

echo "test-windows: running the tests under Wine"
timeout 600 wine "$build/velorin_windows_tests.exe" "$@"

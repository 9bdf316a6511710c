#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets with clang-14, AddressSanitizer and UndefinedBehaviorSanitizer in
# build/fuzz, then runs every target for SECONDS seconds (default 10) over a copy of its corpus
# in fuzz/corpus/<target>, several targets at once. Fails on any crash, leak, timeout or
# sanitizer report and prints the reproducer's path (kept in build/fuzz/artifacts).
#
#   scripts/fuzz.sh [--keep] [--jobs N] [SECONDS] [TARGET...]
#
# --keep     keep what the runs found in fuzz/corpus, minimised (otherwise the checkout is never
#            written to)
# --jobs N   targets run at the same time (default: the number of processors)
# TARGET     only these targets, e.g. fuzz_b64d (default: all that were built)
set -euo pipefail
cd "$(dirname "$0")/.."

keep=0
jobs=$(nproc)
seconds=10
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
        --keep) keep=1 ;;
        --jobs) jobs="$2"; shift ;;
        --help|-h) sed -n '2,13p' "$0"; exit 0 ;;
        [0-9]*) seconds="$1" ;;
        *) targets+=("$1") ;;
    esac
    shift
done

scripts/install-deps.sh
build=build/fuzz
# -Werror as in the ci preset: this is the clang build, so it also keeps reserved names out.
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELORIN_BUILD_FUZZ=ON -DVELORIN_SANITIZE="address;undefined" -DVELORIN_BUILD_BENCH=OFF \
    -DBUILD_TESTING=OFF -DVELORIN_WERROR=ON >/dev/null
cmake --build "$build" --target velorin_fuzz -j "$(nproc)"

if [ ${#targets[@]} -eq 0 ]; then
    for binary in "$build"/fuzz/fuzz_*; do
        [ -f "$binary" ] && [ -x "$binary" ] && targets+=("$(basename "$binary")")
    done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The targets' scratch folders too, since a fuzzer's helper processes end without cleaning up.
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"
artifacts="$PWD/$build/artifacts"
mkdir -p "$artifacts"

# One target: its corpus copied into the scratch folder, the run's output in its own log.
run_target() {
    local target=$1 corpus="$work/corpus/$1"
    mkdir -p "$corpus" "$artifacts/$target"
    if [ -d "fuzz/corpus/$target" ]; then
        cp -R "fuzz/corpus/$target/." "$corpus/"
    fi
    ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan-suppressions.txt" \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$build/fuzz/$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/$target/" "$corpus" \
        >"$work/$target.log" 2>&1
}

echo "fuzz: ${#targets[@]} targets, ${seconds} s each, ${jobs} at a time"
failed=()
running=0
for target in "${targets[@]}"; do
    [ -x "$build/fuzz/$target" ] || { echo "fuzz: no target $target" >&2; exit 2; }
    (run_target "$target" && touch "$work/$target.ok") &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
done
wait || true

for target in "${targets[@]}"; do
    log="$work/$target.log"
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    if [ -f "$work/$target.ok" ]; then
        printf 'fuzz: %-24s ok (%s runs)\n' "$target" "${runs:-?}"
        continue
    fi
    failed+=("$target")
    printf '\nfuzz: %-24s FAILED\n' "$target"
    grep -E -A40 '^==[0-9]+==|runtime error|fuzz check failed|deadly signal|Timeout|out-of-memory' \
        "$log" | head -80 || tail -40 "$log"
    reproducer=$(sed -n 's/.*Test unit written to //p' "$log" | tail -1)
    if [ -n "$reproducer" ]; then
        echo "fuzz: reproducer $reproducer"
        echo "fuzz: run again with $build/fuzz/$target $reproducer"
    fi
done

if [ "$keep" -eq 1 ]; then
    for target in "${targets[@]}"; do
        # Inputs with a name of their own (seeds, reproducers of fixed faults) always stay; the
        # ones the runs found (named by their SHA-1) are replaced by the fewest that still reach
        # every edge, so that the kept corpus stays small.
        kept="$work/kept/$target"
        mkdir -p "$kept" "fuzz/corpus/$target"
        find "fuzz/corpus/$target" -maxdepth 1 -type f ! -regex '.*/[0-9a-f]\{40\}' \
            -exec cp {} "$kept/" \;
        if "$build/fuzz/$target" -merge=1 -use_counters=0 "$kept" "$work/corpus/$target" \
            >"$work/$target.merge.log" 2>&1; then
            rm -rf "fuzz/corpus/$target"
            cp -R "$kept" "fuzz/corpus/$target"
            echo "fuzz: $target keeps $(find "fuzz/corpus/$target" -type f | wc -l) inputs"
        else
            echo "fuzz: merging the corpus of $target failed" >&2
            tail -20 "$work/$target.merge.log" >&2
        fi
    done
fi

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz: failed: ${failed[*]}" >&2
    exit 1
fi
echo "fuzz: no crash, leak or sanitizer report"

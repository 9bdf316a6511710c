#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The table of transfers over a distant relay, ours beside magic-wormhole in the same run: one
# file streaming and legacy over a link with --rtt MS round trip added (and, with --far MS, the
# streaming case again over a longer one), on loopback, and the small tree of folder_bench.sh over
# the link and on loopback. bench/transfer_bench.sh runs --runs times (each run moves the file in
# every mode and then magic-wormhole, so the two always share the machine's load), then
# bench/folder_bench.sh with --runs; every figure is the median of the runs with their range, and
# each ratio is taken within one run before its median is given. Root (network namespaces).
#
# Usage: bench/link_table.sh [--runs N] [--rtt MS] [--far MS] [--size MIB] [--small N]
#                            [--build DIR]
#   --runs N     repetitions (default 3)
#   --rtt MS     the link's added round trip (default 40)
#   --far MS     also stream over a link of MS ms, against its own rate at --rtt (default none)
#   --size MIB   the file (default 1024)
#   --small N    files of 4 KiB in the small tree (default 2000; 0: no folder rows)
#   --build DIR  build folder holding the programs (default: build/default)
set -euo pipefail
cd "$(dirname "$0")/.."

usage="usage: $0 [--runs N] [--rtt MS] [--far MS] [--size MIB] [--small N] [--build DIR]"
runs=3
rtt=40
far=""
size=1024
small=2000
build=build/default
while [ $# -gt 0 ]; do
    case $1 in
        --runs) runs=$2; shift ;;
        --rtt) rtt=$2; shift ;;
        --far) far=$2; shift ;;
        --size) size=$2; shift ;;
        --small) small=$2; shift ;;
        --build) build=$2; shift ;;
        *) echo "$usage" >&2; exit 2 ;;
    esac
    shift
done
for number in "$runs" "$rtt" "${far:-1}" "$size" "$small"; do
    [[ "$number" =~ ^[0-9]+$ ]] || { echo "$usage" >&2; exit 2; }
done
[ "$runs" -ge 1 ] || { echo "--runs needs at least 1" >&2; exit 2; }

logs=$(mktemp -d /tmp/velorin-link-table.XXXXXX)
trap 'rm -rf "$logs"' EXIT

# "median (min-max)" of the numbers given, with the format given; "-" for none.
spread() {  # spread FORMAT NUMBER...
    local format=$1
    shift
    [ $# -gt 0 ] || { printf -- '-'; return; }
    printf '%s\n' "$@" | sort -g | awk -v f="$format" '{ v[NR] = $1 } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf f " (" f "-" f ")", m, v[1], v[NR] }'
}
# The figures of one kind of line over every log of a kind: whole MB/s of ours over the link
# ("  SIZE MiB MODE https WAITS: whole X MB/s"), of magic-wormhole over it
# ("  magic-wormhole: SIZE MiB: ok, T s whole (X MB/s)"), or on loopback (table rows
# "SIZE  MODE  https WAITS | X ok |" and "  SIZE MiB: ok, T s whole (X MB/s)").
linked() {  # linked LOG MODE WAITS
    awk -v m="$2" -v w="$3" '$3 == m && $5 == w":" && $6 == "whole" { print $7 }' "$1"
}
linked_wormhole() {  # linked_wormhole LOG
    awk '$1 == "magic-wormhole:" && $4 == "ok," { gsub(/[()]/, "", $8); print $8 }' "$1"
}
loopback() {  # loopback LOG MODE WAITS
    awk -F'|' -v m="$2" -v w="$3" '{ split($1, f, " "); split($2, r, " ") }
        f[2] == m && f[4] == w && f[1] ~ /^[0-9]+$/ { print r[1] }' "$1"
}
loopback_wormhole() {  # loopback_wormhole LOG
    awk '$1 ~ /^[0-9]+$/ && $2 == "MiB:" && $3 == "ok," { gsub(/[()]/, "", $7); print $7 }' "$1"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "" && b > 0) printf "%.2f\n", a / b }'; }

for run in $(seq "$runs"); do
    echo "Run $run of $runs (load average $(cut -d' ' -f1-3 /proc/loadavg)) ..."
    bench/transfer_bench.sh --https-only --wormhole --rtt "$rtt" --size "$size" \
        --build "$build" >"$logs/near-$run.log" 2>&1 || true
    if [ -n "$far" ]; then
        bench/transfer_bench.sh --https-only --rtt "$far" --size "$size" --build "$build" \
            >"$logs/far-$run.log" 2>&1 || true
    fi
done
if [ "$small" -gt 0 ]; then
    echo "Folders ($runs runs each) ..."
    bench/folder_bench.sh --small "$small" --large-mib 0 --runs "$runs" --rtt "$rtt" --wormhole \
        --build "$build" >"$logs/folders.log" 2>&1 || true
fi

row() {  # row CASE OURS THEIRS RATIOS TARGET
    printf '| %s | %s | %s | %s | %s |\n' "$1" "$2" "$3" "$4" "$5"
}
# Per run: ours, magic-wormhole's and their ratio for one mode over the link or on loopback.
collect() {  # collect linked|loopback MODE -> sets ours theirs ratios
    ours=() theirs=() ratios=()
    local run mine wormhole
    for run in $(seq "$runs"); do
        local log=$logs/near-$run.log
        mine=$("$1" "$log" "$2" wait | head -n 1)
        wormhole=$("$1"_wormhole "$log" | head -n 1)
        [ -n "$mine" ] && ours+=("$mine")
        [ -n "$wormhole" ] && theirs+=("$wormhole")
        local r
        r=$(ratio "$mine" "$wormhole")
        [ -n "$r" ] && ratios+=("$r")
    done
}

echo
echo "Over a link with $rtt ms round trip added, and on loopback; HTTPS, long polling; $size MiB;"
echo "medians of $runs runs with their range; ratio = ours / magic-wormhole's rate in each run."
echo
row case "ours MB/s" "magic-wormhole MB/s" ratio target
row --- --- --- --- ---
collect linked streaming
row "streaming, $rtt ms" "$(spread %.1f "${ours[@]}")" "$(spread %.1f "${theirs[@]}")" \
    "$(spread %.2f "${ratios[@]}")" "≥ 1.5"
collect linked legacy
row "legacy, $rtt ms" "$(spread %.1f "${ours[@]}")" "$(spread %.1f "${theirs[@]}")" \
    "$(spread %.2f "${ratios[@]}")" "≥ 1.0"
if [ -n "$far" ]; then
    far_rates=() far_ratios=()
    for run in $(seq "$runs"); do
        near_rate=$(linked "$logs/near-$run.log" streaming wait | head -n 1)
        far_rate=$(linked "$logs/far-$run.log" streaming wait | head -n 1)
        [ -n "$far_rate" ] && far_rates+=("$far_rate")
        r=$(ratio "$far_rate" "$near_rate")
        [ -n "$r" ] && far_ratios+=("$r")
    done
    row "streaming, $far ms" "$(spread %.1f "${far_rates[@]}")" "" \
        "$(spread %.2f "${far_ratios[@]}") of its $rtt ms rate" "≥ 0.8"
fi
collect loopback streaming
row "streaming, loopback" "$(spread %.1f "${ours[@]}")" "$(spread %.1f "${theirs[@]}")" \
    "$(spread %.2f "${ratios[@]}")" "unchanged"
if [ "$small" -gt 0 ]; then
    echo
    echo "$small files of 4 KiB (bench/folder_bench.sh; ratio = magic-wormhole's time / ours):"
    grep -E '^  (loopback|[0-9]+ ms), ' "$logs/folders.log" || echo "  (no figures: see a run of bench/folder_bench.sh)"
    echo "  targets: within 2x magic-wormhole's time over $rtt ms (ratio ≥ 0.5), ≥ 1.0 on loopback;"
    echo "  relay connections ≤ 16; receiver peak RSS ≤ 32 MiB"
fi
for log in "$logs"/*.log; do
    if grep -q 'FAILED\|MISMATCH' "$log"; then
        echo "Some transfers failed in $(basename "$log"):" >&2
        grep 'FAILED\|MISMATCH' "$log" | head -n 5 >&2
    fi
done

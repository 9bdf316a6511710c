#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Folders moved between two velorin-cli processes through a velorin-relay process on loopback:
# many small files (files per second) and one large tree (MB/s), timed from the start of both
# processes until the receiver has verified every file. The received tree is compared with the
# sent one (diff -r).
#
# Usage: bench/folder_bench.sh [--build DIR] [--small N] [--large-mib MIB] [--keep]
#   --small N       files of 4 KiB in the first tree (default 10000)
#   --large-mib MIB size of the second tree, in 100 files (default 1024)
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/default
small=10000
large_mib=1024
keep=0
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$2; shift ;;
        --small) small=$2; shift ;;
        --large-mib) large_mib=$2; shift ;;
        --keep) keep=1 ;;
        *) echo "usage: $0 [--build DIR] [--small N] [--large-mib MIB] [--keep]" >&2; exit 2 ;;
    esac
    shift
done
cli=$(realpath "$build/cli/velorin-cli")
relay=$(realpath "$build/relay/velorin-relay")

work=$(mktemp -d "${TMPDIR:-/tmp}/velorin-folder-bench.XXXXXX")
relay_pid=""
cleanup() {
    [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null
    if [ "$keep" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

"$relay" --port 0 --quiet >"$work/relay.out" &
relay_pid=$!
for _ in $(seq 50); do grep -q url "$work/relay.out" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/.*"url": *"\([^"]*\)".*/\1/p' "$work/relay.out")

# Moves the folder $1 and prints "files seconds bytes".
move() {
    local tree=$1 name inbox files bytes start end
    name=$(basename "$tree")
    inbox=$work/in-$name
    mkdir -p "$inbox"
    files=$(find "$tree" -type f | wc -l)
    bytes=$(du -sb --apparent-size "$tree" | cut -f1)
    start=$EPOCHREALTIME
    "$cli" send --relay "$url" --timeout 3600 "$tree" >"$work/send-$name.out" 2>&1 &
    local sender=$!
    for _ in $(seq 100); do grep -q "Pairing code:" "$work/send-$name.out" && break; sleep 0.05; done
    local code
    code=$(sed -n 's/^Pairing code: //p' "$work/send-$name.out")
    "$cli" receive --relay "$url" "$code" --dir "$inbox" --idle 2 --timeout 3600 \
        >"$work/receive-$name.out" 2>&1
    wait "$sender"
    # The receiver waited 2 s of idleness before it ended: the last file arrived before that.
    end=$(awk -v t="$EPOCHREALTIME" 'BEGIN { printf "%.3f", t - 2 }')
    diff -r "$tree" "$inbox/$name" >/dev/null || { echo "received $name differs" >&2; exit 1; }
    awk -v f="$files" -v s="$start" -v e="$end" -v b="$bytes" 'BEGIN { print f, e - s, b }'
}

small_tree=$work/Small
mkdir -p "$small_tree"
head -c 4096 /dev/urandom >"$work/block"
for ((i = 0; i < small; i++)); do
    dir=$small_tree/d$((i / 1000))
    mkdir -p "$dir"
    cp "$work/block" "$dir/f$i.bin"
done
large_tree=$work/Large
mkdir -p "$large_tree/a" "$large_tree/b"
for ((i = 0; i < 100; i++)); do
    head -c $((large_mib * 1048576 / 100)) /dev/urandom >"$large_tree/$([ $((i % 2)) = 0 ] && echo a || echo b)/f$i.bin"
done

read -r files seconds bytes < <(move "$small_tree")
awk -v f="$files" -v s="$seconds" -v b="$bytes" \
    'BEGIN { printf "small tree: %d files of 4 KiB in %.1f s: %.0f files/s, %.2f MB/s\n", f, s, f / s, b / s / 1e6 }'
read -r files seconds bytes < <(move "$large_tree")
awk -v f="$files" -v s="$seconds" -v b="$bytes" \
    'BEGIN { printf "large tree: %d files, %.0f MiB in %.1f s: %.1f files/s, %.1f MB/s\n", f, b / 1048576, s, f / s, b / s / 1e6 }'

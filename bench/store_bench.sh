#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The same whole transfer between two velorin-cli processes through each relay store, in one
# run: memory, sqlite: (a database file in the work folder), redis:// with one relay, and
# redis:// with two relays (the sender on one, the receiver on the other). Streaming and legacy
# mode over HTTP on loopback. Prints end-to-end MB/s (from the start of both clients to both
# ending with the file verified) and the peak RSS of the relays and of redis-server.
#
# Usage: bench/store_bench.sh [--build DIR] [--size MIB] [--keep]
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/default
size_mib=256
keep=0
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$2; shift ;;
        --size) size_mib=$2; shift ;;
        --keep) keep=1 ;;
        *) echo "usage: $0 [--build DIR] [--size MIB] [--keep]" >&2; exit 2 ;;
    esac
    shift
done
cli=$build/cli/velorin-cli
relay=$build/relay/velorin-relay
for program in "$cli" "$relay"; do
    [ -x "$program" ] || { echo "missing $program: build first" >&2; exit 1; }
done
for tool in redis-server redis-cli jq sha256sum; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
cli=$(realpath "$cli"); relay=$(realpath "$relay")

work=$(mktemp -d "${TMPDIR:-/tmp}/velorin-store-bench.XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if [ "$keep" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Starts a relay with the given arguments; prints "PID URL".
start_relay() {
    local out
    out=$(mktemp "$work/relay.XXXXXX")
    "$relay" --port 0 --quiet "$@" >"$out" 2>"$out.err" &
    local pid=$! tries=0
    until [ -s "$out" ]; do
        tries=$((tries + 1))
        [ $tries -lt 200 ] || { echo "the relay did not start: $(cat "$out.err")" >&2; exit 1; }
        sleep 0.05
    done
    echo "$pid $(jq -r .url "$out")"
}

# A fresh redis-server on a free loopback port, persistence as an operator would set it.
start_redis() {
    local port dir=$work/redis-$RANDOM
    mkdir -p "$dir"
    port=$(free_port)
    redis-server --port "$port" --bind 127.0.0.1 --dir "$dir" --appendonly yes \
        --appendfsync everysec --save "" --daemonize no --logfile "$dir/log" &
    redis_pid=$!
    pids+=("$redis_pid")
    until redis-cli -p "$port" ping >/dev/null 2>&1; do sleep 0.05; done
    redis_uri=redis://127.0.0.1:$port
}

echo "Making a $size_mib MiB file in $work ..."
head -c $((size_mib * 1048576)) /dev/urandom >"$work/file.bin"
expected=$(sha256sum "$work/file.bin" | cut -d' ' -f1)

results=()
failures=0
run_one() {  # run_one STORE MODE
    local store=$1 mode=$2 dir=$work/run-$1-$2
    mkdir -p "$dir/in"
    local relay_pids=() urls=() redis_pid="" redis_uri="" store_args=() instances=1
    case "$store" in
        memory) store_args=(--store memory) ;;
        sqlite) store_args=(--store "sqlite:$dir/relay.db") ;;
        redis|redis-x2)
            start_redis
            store_args=(--store "$redis_uri")
            [ "$store" = redis-x2 ] && instances=2 ;;
    esac
    for _ in $(seq "$instances"); do
        read -r pid url < <(start_relay "${store_args[@]}")
        relay_pids+=("$pid"); urls+=("$url"); pids+=("$pid")
    done
    local code no_streaming=() sender_rc=0 receiver_rc=0 started ended
    code=$("$cli" code)
    [ "$mode" = legacy ] && no_streaming=(--no-streaming)
    started=$EPOCHREALTIME
    "$cli" session --relay "${urls[-1]}" --code "$code" --receive-dir "$dir/in" \
        "${no_streaming[@]}" --until-files 1 --timeout 900 --json >"$dir/receiver.events" \
        2>"$dir/receiver.err" &
    local receiver_job=$!
    "$cli" session --relay "${urls[0]}" --code "$code" --send "$work/file.bin" --until-sent 1 \
        --timeout 900 --json >"$dir/sender.events" 2>"$dir/sender.err" &
    local sender_job=$!
    wait "$sender_job" || sender_rc=$?
    wait "$receiver_job" || receiver_rc=$?
    ended=$EPOCHREALTIME

    local relay_kib=0 redis_kib=-
    for pid in "${relay_pids[@]}"; do
        relay_kib=$((relay_kib + $(peak_kib "$pid")))
        kill "$pid"; wait "$pid" 2>/dev/null || true
    done
    if [ -n "$redis_pid" ]; then
        redis_kib=$(peak_kib "$redis_pid")
        kill "$redis_pid"; wait "$redis_pid" 2>/dev/null || true
    fi
    local verdict=ok
    if [ $sender_rc -ne 0 ] || [ $receiver_rc -ne 0 ] || [ ! -f "$dir/in/file.bin" ]; then
        verdict=FAILED
    elif [ "$(sha256sum "$dir/in/file.bin" | cut -d' ' -f1)" != "$expected" ]; then
        verdict=MISMATCH
    fi
    rm -rf "$dir/in" "$dir/relay.db"*
    if [ "$verdict" != ok ]; then
        failures=$((failures + 1))
        tail -n 3 "$dir/sender.err" "$dir/receiver.err" >&2 || true
    fi
    results+=("$(awk -v s="$store" -v m="$mode" -v v="$verdict" -v b=$((size_mib * 1048576)) \
        -v t0="$started" -v t1="$ended" -v r="$relay_kib" -v d="$redis_kib" -v n="$instances" 'BEGIN {
            printf "%-9s %-9s %-8s | %8.1f | %9.1f (%d) | %s", s, m, v, b / 1e6 / (t1 - t0),
                r / 1024, n, (d == "-") ? "-" : sprintf("%.1f", d / 1024) }')")
    echo "  $store $mode: $verdict"
}

for store in memory sqlite redis redis-x2; do
    for mode in streaming legacy; do
        run_one "$store" "$mode"
    done
done

echo
echo "$size_mib MiB through each store, HTTP on loopback; MB/s are 10^6 bytes per second from"
echo "the start of both clients to both ending with the file verified; RSS is the peak (VmHWM)"
echo "of the relay processes together (their count in brackets) and of redis-server."
echo
printf '%-9s %-9s %-8s | %8s | %15s | %s\n' store mode verdict "MB/s" "relay RSS MiB" "redis RSS MiB"
printf '%s\n' "${results[@]}"
[ $failures -eq 0 ]

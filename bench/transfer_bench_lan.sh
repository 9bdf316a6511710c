#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# transfer_bench.sh --lan: the topology people meet most (tests/netns/lan_topology.sh): two
# client namespaces on one bridge and the relay 40 ms away. One file (1 GiB unless --size) from
# client A to client B, in each round side by side: velorin-cli direct, velorin-cli through the
# relay (--no-direct), magic-wormhole direct and magic-wormhole through its transit relay
# (--no-listen), its mailbox server and transit relay where the relay is. For each: the whole
# transfer, the bytes through the relay host's interface, and each side's peak RSS and CPU. Then
# velorin direct with the direct path dropped (nftables) a third of the way in: the longest gap
# between the receiver's progress events around the switch to the relay is the switch's stall.
# Needs root.
#
# Usage: bench/transfer_bench.sh --lan [--runs N] [--size MIB] [--build DIR] [--keep] [--cut-only]
#   --cut-only  only the runs with a dropped direct path
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/default
runs=3
size_mib=1024
keep=0
cut_only=0
while [ $# -gt 0 ]; do
    case "$1" in
        --lan) ;;
        --runs) runs=$2; shift ;;
        --size) size_mib=$2; shift ;;
        --build) build=$2; shift ;;
        --keep) keep=1 ;;
        --cut-only) cut_only=1 ;;
        *) echo "usage: $0 --lan [--runs N] [--size MIB] [--build DIR] [--keep] [--cut-only]" >&2; exit 2 ;;
    esac
    shift
done
[ "$(id -u)" = 0 ] || { echo "--lan makes network namespaces: run it as root" >&2; exit 1; }
cli=$(realpath "$build/cli/velorin-cli")
relay=$(realpath "$build/relay/velorin-relay")

# shellcheck source=bench/bench_helpers.sh
. bench/bench_helpers.sh
ensure_packages magic-wormhole python3-magic-wormhole-mailbox-server \
    magic-wormhole-transit-relay iproute2 nftables jq
# shellcheck source=bench/wormhole_bench.sh
. bench/wormhole_bench.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/velorin-lan-bench.XXXXXX")
topology_pid=""
relay_pid=""
cleanup() {
    [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null || true
    if [ -n "$topology_pid" ]; then
        kill "$topology_pid" 2>/dev/null || true
        wait "$topology_pid" 2>/dev/null || true
    fi
    if [ "$keep" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

mkdir -p "$work/topology"
tests/netns/lan_topology.sh up "$work/topology" >"$work/topology.out" 2>"$work/topology.err" &
topology_pid=$!
wait_until "the topology" "$work/topology.err" grep -qx ready "$work/topology.out"
# shellcheck source=/dev/null
. "$work/topology/topology.env"

file=$work/lan.bin
head -c $((size_mib * 1048576)) /dev/urandom >"$file"
sum=$(sha256sum <"$file")

relay_bytes() {  # everything in and out of the relay host's interfaces so far
    ip netns exec "$LAN_NS_RELAY" sh -c 'cat /sys/class/net/*/statistics/rx_bytes /sys/class/net/*/statistics/tx_bytes' |
        awk '{ sum += $1 } END { printf "%.0f\n", sum }'
}
field() { sed -n "s/^[[:space:]]*$2: //p" "$1"; }
cpu() { awk -v u="$(field "$1" 'User time (seconds)')" -v s="$(field "$1" 'System time (seconds)')" 'BEGIN { print u + s }'; }

ip netns exec "$LAN_NS_RELAY" "$relay" --host "$LAN_RELAY_ADDRESS" --port 38490 --open --quiet \
    >"$work/relay.out" 2>"$work/relay.err" &
relay_pid=$!
wait_until "the relay" "$work/relay.err" test -s "$work/relay.out"
relay_url=http://$LAN_RELAY_ADDRESS:38490

velorin_run() {  # velorin_run direct|relay|switch DIR -> one line of figures
    local how=$1 dir=$2 flags=() code before started ended cut_done=0
    mkdir -p "$dir/in"
    [ "$how" = relay ] && flags=(--no-direct)
    code=$("$cli" code)
    before=$(relay_bytes)
    started=$EPOCHREALTIME
    ( ip netns exec "$LAN_NS_B" /usr/bin/time -v -o "$dir/receiver.time" "$cli" session \
        --relay "$relay_url" --code "$code" --receive-dir "$dir/in" --until-files 1 "${flags[@]}" \
        --timeout 900 --json 2>"$dir/receiver.err" | stamp_lines >"$dir/receiver.events" ) &
    local receiver=$!
    ( ip netns exec "$LAN_NS_A" /usr/bin/time -v -o "$dir/sender.time" "$cli" session \
        --relay "$relay_url" --code "$code" --send "$file" --until-sent 1 "${flags[@]}" \
        --timeout 900 --json 2>"$dir/sender.err" | stamp_lines >"$dir/sender.events" ) &
    local sender=$!
    if [ "$how" = switch ]; then
        # Dropped a third of the way in; healed once the relay took over.
        until awk -v least=$((size_mib / 3 * 1048576)) 'match($0, /"bytes_done": *[0-9]+/) {
                    field = substr($0, RSTART, RLENGTH); sub(/^[^0-9]*/, "", field)
                    if (field + 0 >= least) { found = 1; exit } }
                END { exit !found }' "$dir/receiver.events" 2>/dev/null ||
            ! kill -0 "$receiver" 2>/dev/null; do sleep 0.02; done
        tests/netns/lan_topology.sh cut "$work/topology" drop
        until grep -Eq '"path": *"relay"' "$dir/receiver.events" 2>/dev/null ||
            ! kill -0 "$receiver" 2>/dev/null; do sleep 0.05; done
        tests/netns/lan_topology.sh heal "$work/topology"
        cut_done=1
    fi
    wait "$sender" || true
    wait "$receiver" || true
    ended=$EPOCHREALTIME
    local verdict=ok
    [ "$(sha256sum <"$dir/in/lan.bin" 2>/dev/null)" = "$sum" ] || verdict=FAILED
    rm -f "$dir/in/lan.bin"
    local traffic paths stall=-
    traffic=$(($(relay_bytes) - before))
    paths=$(jq -rR 'capture("^[^ ]+ (?<j>.*)$") | .j | fromjson? // {} | select(.type == "log" and .path) | .path' \
        "$dir/receiver.events" | paste -sd, -)
    if [ "$cut_done" = 1 ]; then
        # The longest gap between two progress events of the receiver.
        stall=$(jq -rR 'capture("^(?<t>[^ ]+) (?<j>.*)$") | select((.j | fromjson? // {}).type == "transfer") | .t' \
            "$dir/receiver.events" | awk 'NR > 1 && $1 - last > gap { gap = $1 - last } { last = $1 } END { printf "%.2f", gap }')
    fi
    awk -v b="$((size_mib * 1048576))" -v t0="$started" -v t1="$ended" -v v="$verdict" \
        -v rt="$traffic" -v sr="$(field "$dir/sender.time" 'Maximum resident set size (kbytes)')" \
        -v rr="$(field "$dir/receiver.time" 'Maximum resident set size (kbytes)')" \
        -v sc="$(cpu "$dir/sender.time")" -v rc="$(cpu "$dir/receiver.time")" -v p="$paths" -v st="$stall" 'BEGIN {
            printf "%s, %.2f s whole (%.1f MB/s), relay traffic %.1f MB (%.2f %%), RSS MiB send %.1f recv %.1f, CPU s send %.2f recv %.2f, paths %s, longest stall %s s",
                v, t1 - t0, b / 1e6 / (t1 - t0), rt / 1e6, 100 * rt / b, sr / 1024, rr / 1024, sc, rc, p, st }'
}

wormhole_lan() {  # wormhole_lan direct|relay DIR -> one line of figures, with the relay traffic
    local before figures
    before=$(relay_bytes)
    figures=$(wormhole_run "$file" "$2" "$LAN_NS_RELAY" "$LAN_NS_A" "$LAN_RELAY_ADDRESS" "$LAN_NS_B" \
        "$([ "$1" = direct ] && echo direct)")
    printf '%s, relay traffic %.1f MB\n' "$figures" "$(awk -v t="$(($(relay_bytes) - before))" 'BEGIN { print t / 1e6 }')"
}

echo "1 file of $size_mib MiB from A to B, $runs rounds (load: $(cut -d' ' -f1-3 /proc/loadavg))"
for round in $(seq "$runs"); do
    echo "round $round"
    if [ "$cut_only" = 0 ]; then
        echo "  velorin direct:          $(velorin_run direct "$work/v-direct-$round")"
        echo "  magic-wormhole direct:   $(wormhole_lan direct "$work/w-direct-$round")"
        echo "  velorin through relay:   $(velorin_run relay "$work/v-relay-$round")"
        echo "  magic-wormhole via relay: $(wormhole_lan relay "$work/w-relay-$round")"
    fi
    echo "  velorin direct, cut:     $(velorin_run switch "$work/v-switch-$round")"
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

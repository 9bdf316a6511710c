#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Folders moved between two velorin-cli processes through a velorin-relay process: many small
# files (files per second) and one large tree (MB/s), timed from the start of both processes
# until the receiver has verified the last file (the arrival of its last "received" event). Each
# received tree is compared with the sent one (diff -r). For each move it gives the receiver's
# peak RSS (/usr/bin/time -v) and, as root, the TCP connections the relay accepted: the relay
# and both clients then run in a network namespace of their own, whose kernel counts every
# connection accepted in it (PassiveOpens), which are the relay's alone.
#   - with --wormhole, magic-wormhole moves the small tree through its own mailbox server and
#     transit relay in the same run, by turns with ours (root);
#   - with --rtt MS, the small tree again with the relay (and magic-wormhole's servers) in one
#     namespace and both clients in another, joined by a link that adds MS ms round trip (root;
#     bench/delayed_link.sh).
# Every case runs --runs times; the summary gives medians with the range in brackets.
#
# Usage: bench/folder_bench.sh [--build DIR] [--small N] [--large-mib MIB] [--large-files N]
#                              [--runs N] [--http] [--wormhole] [--rtt MS] [--keep]
#   --small N        files of 4 KiB in the small tree, 1000 to a folder (default 2000; 0: none)
#   --large-mib MIB  size of the large tree, moved on loopback only (default 1024; 0: none)
#   --large-files N  files in the large tree (default 100; 1 sends one file, not a folder)
#   --runs N         repetitions of each case (default 3)
#   --http           plain HTTP to the relay (default HTTPS with a self-signed certificate)
#   --wormhole       also time magic-wormhole moving the small tree
#   --rtt MS         also move the small tree over a link with MS ms round trip added
#   --build DIR      build folder holding the programs (default: build/default)
#   --keep           keep the work folder (events, time reports) and print its path
set -euo pipefail
cd "$(dirname "$0")/.."

usage="usage: $0 [--build DIR] [--small N] [--large-mib MIB] [--large-files N] [--runs N] [--http] [--wormhole] [--rtt MS] [--keep]"
build=build/default
small=2000
large_mib=1024
large_files=100
runs=3
transport=https
wormhole=0
rtt=""
keep=0
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$2; shift ;;
        --small) small=$2; shift ;;
        --large-mib) large_mib=$2; shift ;;
        --large-files) large_files=$2; shift ;;
        --runs) runs=$2; shift ;;
        --http) transport=http ;;
        --wormhole) wormhole=1 ;;
        --rtt) rtt=$2; shift ;;
        --keep) keep=1 ;;
        *) echo "$usage" >&2; exit 2 ;;
    esac
    shift
done
for number in "$small" "$large_mib" "$large_files" "$runs" "${rtt:-1}"; do
    [[ "$number" =~ ^[0-9]+$ ]] || { echo "$usage" >&2; exit 2; }
done
if [ "$runs" -lt 1 ] || [ "$large_files" -lt 1 ]; then
    echo "$usage" >&2
    exit 2
fi

cli=$build/cli/velorin-cli
relay=$build/relay/velorin-relay
for program in "$cli" "$relay"; do
    [ -x "$program" ] || { echo "missing $program: build first (cmake --build --preset default)" >&2; exit 1; }
done
for tool in /usr/bin/time openssl jq; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
cli=$(realpath "$cli")
relay=$(realpath "$relay")

# shellcheck source=bench/bench_helpers.sh
. bench/bench_helpers.sh
# shellcheck source=bench/delayed_link.sh
. bench/delayed_link.sh
root=0
[ "$(id -u)" = 0 ] && root=1
if [ "$wormhole" = 1 ] || [ -n "$rtt" ]; then
    [ "$root" = 1 ] || { echo "--wormhole and --rtt make network namespaces: run as root" >&2; exit 1; }
fi
if [ "$root" = 1 ]; then
    ensure_packages iproute2
fi
[ -n "$rtt" ] && delayed_link_prepare
if [ "$wormhole" = 1 ]; then
    ensure_packages magic-wormhole python3-magic-wormhole-mailbox-server magic-wormhole-transit-relay
    # shellcheck source=bench/wormhole_bench.sh
    . bench/wormhole_bench.sh
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/velorin-folder-bench.XXXXXX")
loopback_ns=""
relay_pid=""
cleanup() {
    if [ -n "$relay_pid" ]; then
        kill "$relay_pid" 2>/dev/null || true
        wait "$relay_pid" 2>/dev/null || true
    fi
    delayed_link_down || true
    if [ -n "$loopback_ns" ] && [ -e "/run/netns/$loopback_ns" ]; then
        local pids
        pids=$(ip netns pids "$loopback_ns")
        # shellcheck disable=SC2086 # one pid a word
        [ -z "$pids" ] || kill $pids 2>/dev/null || true
        ip netns delete "$loopback_ns" || true
    fi
    if [ "$keep" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

tls=()
if [ "$transport" = https ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
        -subj /CN=127.0.0.1 \
        -addext "subjectAltName=IP:127.0.0.1,DNS:localhost,IP:$DELAYED_LINK_RELAY_ADDRESS" \
        -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
    export VELORIN_CA_FILE=$work/cert.pem
    tls=(--tls-cert "$work/cert.pem" --tls-key "$work/key.pem")
fi

# As root the loopback runs happen in a namespace that has only loopback, so that its counters
# see the relay's connections and nobody else's.
count_ns=""
if [ "$root" = 1 ]; then
    loopback_ns=velorin-folder-$$
    ip netns add "$loopback_ns"
    ip -n "$loopback_ns" link set lo up
    count_ns=$loopback_ns
    cli=$(netns_wrap "$loopback_ns" "$cli" "$work/velorin-cli-loopback")
    relay=$(netns_wrap "$loopback_ns" "$relay" "$work/velorin-relay-loopback")
fi

start_relay() {  # sets relay_pid and relay_url
    "$relay" --port 0 --quiet "${tls[@]}" >"$work/relay.out" 2>"$work/relay.err" &
    relay_pid=$!
    wait_until "the relay" "$work/relay.err" test -s "$work/relay.out"
    relay_url=$(jq -r .url "$work/relay.out")
}
stop_relay() {
    kill "$relay_pid"
    wait "$relay_pid" 2>/dev/null || true
    relay_pid=""
    : >"$work/relay.out"
}

# Moves the file or folder $1 (work folder $2) and sets move_result to
# "seconds receiver_rss_kib relay_connections verdict".
move() {
    local tree=$1 dir=$work/$2 name code sender receiver_rc=0 sender_rc=0 before=- after=-
    name=$(basename "$tree")
    mkdir -p "$dir/in"
    start_relay
    [ -z "$count_ns" ] || before=$(netns_passive_opens "$count_ns")
    local started=$EPOCHREALTIME
    "$cli" send --relay "$relay_url" --timeout 3600 "$tree" >"$dir/send.out" 2>&1 &
    sender=$!
    wait_until "the sender" "$dir/send.out" grep -qs "^Pairing code:" "$dir/send.out"
    code=$(sed -n 's/^Pairing code: //p' "$dir/send.out")
    # The receiver ends after 2 s without news; the time taken is up to its last file.
    { /usr/bin/time -v -o "$dir/receiver.time" "$cli" receive --relay "$relay_url" "$code" \
        --dir "$dir/in" --idle 2 --timeout 3600 --json 2>"$dir/receiver.err" |
        stamp_lines >"$dir/receiver.events"; } || receiver_rc=$?
    wait "$sender" || sender_rc=$?
    [ -z "$count_ns" ] || after=$(netns_passive_opens "$count_ns")
    stop_relay
    local verdict=ok
    if [ $receiver_rc -ne 0 ] || [ $sender_rc -ne 0 ]; then
        verdict="FAILED (sender exit $sender_rc, receiver exit $receiver_rc)"
    elif ! diff -r "$tree" "$dir/in/$name" >/dev/null 2>&1; then
        verdict="DIFFERS"
    fi
    rm -rf "${dir:?}/in"
    local finished rss connections=-
    finished=$(jq -rR 'capture("^(?<t>[^ ]+) (?<j>.*)$") | .t as $t
        | (.j | fromjson? // {}) | select(.type == "received") | $t' "$dir/receiver.events" | tail -n 1)
    [ -n "$finished" ] || { finished=$EPOCHREALTIME; verdict="NOTHING RECEIVED"; }
    rss=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$dir/receiver.time")
    [ "$before" = - ] || connections=$((after - before))
    move_result="$(awk -v a="$started" -v b="$finished" 'BEGIN { printf "%.3f", b - a }') $rss $connections $verdict"
}

# magic-wormhole moving $1 (work folder $2, namespaces as wormhole_run takes them); sets
# move_result as move does, without a connection count.
wormhole_move() {
    local line
    line=$(wormhole_run "$@")
    local seconds rss verdict
    seconds=$(sed -n 's/.*, \([0-9.]*\) s whole.*/\1/p' <<<"$line")
    rss=$(sed -n 's/.*RSS MiB send [0-9.]* recv \([0-9.]*\).*/\1/p' <<<"$line")
    verdict=$(sed -n 's/^[0-9]* MiB: \([A-Za-z]*\),.*/\1/p' <<<"$line")
    move_result="$seconds $(awk -v m="$rss" 'BEGIN { printf "%d", m * 1024 }') - $verdict"
}

# "median (min-max)" of the numbers given, with the format given.
spread() {  # spread FORMAT NUMBER...
    local format=$1
    shift
    printf '%s\n' "$@" | sort -g | awk -v f="$format" '{ v[NR] = $1 } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf f " (" f "-" f ")", m, v[1], v[NR] }'
}

echo "Making the trees in $work ..."
small_tree=""
if [ "$small" -gt 0 ]; then
    small_tree=$work/Small
    mkdir -p "$small_tree"
    head -c 4096 /dev/urandom >"$work/block"
    for ((i = 0; i < small; i++)); do
        dir=$small_tree/d$((i / 1000))
        mkdir -p "$dir"
        cp "$work/block" "$dir/f$i.bin"
    done
fi
large_tree=""
if [ "$large_mib" -gt 0 ]; then
    if [ "$large_files" = 1 ]; then
        large_tree=$work/Large.bin
        head -c $((large_mib * 1048576)) /dev/urandom >"$large_tree"
    else
        large_tree=$work/Large
        mkdir -p "$large_tree/a" "$large_tree/b"
        for ((i = 0; i < large_files; i++)); do
            head -c $((large_mib * 1048576 / large_files)) /dev/urandom \
                >"$large_tree/$([ $((i % 2)) = 0 ] && echo a || echo b)/f$i.bin"
        done
    fi
fi
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# results[case] holds one "seconds rss_kib connections verdict" line per run.
declare -A results=()
cases=()
record() {  # record CASE
    [ -n "${results[$1]+set}" ] || cases+=("$1")
    results[$1]+="$move_result"$'\n'
    echo "  $1, run $run: ${move_result}"
}
for ((run = 1; run <= runs; run++)); do
    if [ -n "$small_tree" ]; then
        move "$small_tree" "small-$run"
        record "small loopback"
        if [ "$wormhole" = 1 ]; then
            wormhole_move "$small_tree" "$work/wormhole-$run"
            record "small loopback wormhole"
        fi
    fi
    if [ -n "$large_tree" ]; then
        move "$large_tree" "large-$run"
        record "large loopback"
    fi
done

idle_rtt=""
if [ -n "$rtt" ] && [ -n "$small_tree" ]; then
    echo "Making a link with $rtt ms round trip added ..."
    delayed_link_up "$rtt" "$work/link"
    idle_rtt=$(delayed_link_ping)
    echo "  ping across it, idle: $idle_rtt"
    cli=$(delayed_link_wrap clients "$(realpath "$build/cli/velorin-cli")" "$work/velorin-cli-delayed")
    relay=$(delayed_link_wrap relay "$(realpath "$build/relay/velorin-relay")" \
        "$work/velorin-relay-delayed" --host "$DELAYED_LINK_RELAY_ADDRESS" --open)
    count_ns=$DELAYED_LINK_RELAY_NS
    delayed_pings=()
    for ((run = 1; run <= runs; run++)); do
        delayed_link_ping_start
        move "$small_tree" "small-rtt-$run"
        delayed_link_ping_stop
        record "small rtt"
        delayed_pings+=("ours: $delayed_link_load_rtt")
        if [ "$wormhole" = 1 ]; then
            delayed_link_ping_start
            wormhole_move "$small_tree" "$work/wormhole-rtt-$run" \
                "$DELAYED_LINK_RELAY_NS" "$DELAYED_LINK_CLIENT_NS" "$DELAYED_LINK_RELAY_ADDRESS"
            delayed_link_ping_stop
            record "small rtt wormhole"
            delayed_pings+=("magic-wormhole: $delayed_link_load_rtt")
        fi
    done
    delayed_link_down
fi
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

column() {  # column CASE N -> the Nth field of every run of CASE
    printf '%s' "${results[$1]}" | awk -v n="$2" 'NF { print $n }'
}
failed_runs() {  # failed_runs CASE -> the runs whose verdict is not ok
    printf '%s' "${results[$1]}" | awk 'NF && $4 != "ok"' | wc -l
}
summary() {  # summary CASE FILES BYTES -> one line of figures
    local case=$1 files=$2 bytes=$3 seconds rss conns
    mapfile -t seconds < <(column "$case" 1)
    mapfile -t rss < <(column "$case" 2 | awk '{ printf "%.1f\n", $1 / 1024 }')
    mapfile -t conns < <(column "$case" 3)
    local rate
    rate=$(printf '%s\n' "${seconds[@]}" | sort -g | awk -v f="$files" -v b="$bytes" '{ v[NR] = $1 } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%.0f files/s, %.2f MB/s", f / m, b / m / 1e6 }')
    printf '%s s, %s; receiver RSS %s MiB' "$(spread %.2f "${seconds[@]}")" "$rate" "$(spread %.1f "${rss[@]}")"
    if [ "${conns[0]}" != - ]; then
        printf '; relay connections %s' "$(spread %d "${conns[@]}")"
    fi
    local failed
    failed=$(failed_runs "$case")
    [ "$failed" = 0 ] || printf '; %s runs FAILED' "$failed"
    printf '\n'
}
# magic-wormhole's time over ours, per run: above 1 ours is faster.
ratio() {  # ratio OURS_CASE WORMHOLE_CASE
    local ours theirs ratios
    mapfile -t ours < <(column "$1" 1)
    mapfile -t theirs < <(column "$2" 1)
    mapfile -t ratios < <(paste -d' ' <(printf '%s\n' "${ours[@]}") <(printf '%s\n' "${theirs[@]}") |
        awk '{ printf "%.2f\n", $2 / $1 }')
    spread %.2f "${ratios[@]}"
}

small_bytes=$((small * 4096))
echo
echo "Folders over $transport, $runs runs each, medians (range); machine load average" \
    "$load_before before, $load_after after."
if [ -n "$small_tree" ]; then
    echo "Small tree: $small files of 4 KiB in folders of 1000."
    echo "  loopback, ours:           $(summary "small loopback" "$small" "$small_bytes")"
fi
if [ "$wormhole" = 1 ] && [ -n "$small_tree" ]; then
    echo "  loopback, magic-wormhole: $(summary "small loopback wormhole" "$small" "$small_bytes")"
    echo "  loopback, magic-wormhole's time / ours: $(ratio "small loopback" "small loopback wormhole")"
fi
if [ -n "$idle_rtt" ]; then
    echo "  $rtt ms, ours:           $(summary "small rtt" "$small" "$small_bytes")"
    if [ "$wormhole" = 1 ]; then
        echo "  $rtt ms, magic-wormhole: $(summary "small rtt wormhole" "$small" "$small_bytes")"
        echo "  $rtt ms, magic-wormhole's time / ours: $(ratio "small rtt" "small rtt wormhole")"
    fi
    echo "  ping across the link idle: $idle_rtt; during the runs:"
    printf '    %s\n' "${delayed_pings[@]}"
fi
if [ -n "$large_tree" ]; then
    large_count=$(find "$large_tree" -type f | wc -l)
    [ -d "$large_tree" ] && kind="Large tree: $large_count files" || kind="One file"
    echo "$kind, $large_mib MiB, loopback:"
    echo "  ours: $(summary "large loopback" "$large_count" $((large_mib * 1048576)))"
fi
[ "$root" = 1 ] || echo "(relay connections are counted only as root)"
for case in "${cases[@]}"; do
    [ "$(failed_runs "$case")" = 0 ] || exit 1
done

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Whole transfers between two velorin-cli processes through a velorin-relay process on loopback,
# in streaming and legacy mode, over HTTP and HTTPS, and the figures beside their targets:
#   - end-to-end MB/s from the start of both processes to the verified file, and from the
#     sender's first upload to the verified file (event times as the lines arrive);
#   - user+sys CPU seconds per GiB of each side, against twice the cost of sealing + hashing
#     alone, measured by bench_crypto in the same run;
#   - peak RSS of each side (/usr/bin/time -v) and of the relay (VmHWM).
#   - each run through a relay that holds answers (long polling) and through one started with
#     --no-wait (as any relay that knows nothing of it);
#   - the requests per second that 100 idle paired sessions send the relay, either way;
#   - with --wormhole, magic-wormhole moving the same files through its own mailbox server and
#     transit relay, all inside a network namespace that has only loopback.
#   - with --rtt MS, the HTTPS runs (and magic-wormhole) again with the relay in one network
#     namespace and both clients in another, joined by a link that adds MS ms round trip.
#   - with --durability REPS, instead of all that: what durable downloads cost. A 1 GiB streaming
#     HTTPS transfer, REPS times each way in turn, with the receiver syncing its chunks in
#     batches (as shipped), syncing after every chunk, and not syncing at all (as before
#     downloads were made durable), on loopback and, with --rtt, over the delayed link too.
# Every received file's SHA-256 is checked against the sent file's.
#
# Usage: bench/transfer_bench.sh [--large] [--build DIR] [--size MIB] [--keep] [--wormhole]
#                               [--https-only] [--rtt MS] [--pipeline-depth N] [--durability REPS]
#   --large     also move a 1 GiB file in every mode and transport
#   --wormhole  also time magic-wormhole (root: makes a network namespace)
#   --https-only  leave out the plain HTTP runs
#   --rtt MS    also run over a link with MS ms round trip added (root: makes two namespaces)
#   --pipeline-depth N  chunk requests each client keeps going at once (velorin-cli's option)
#   --durability REPS  the durability cost only (see above)
#   --build DIR build folder holding the programs (default: build/default)
#   --size MIB  size of the regular file in MiB (default 256)
#   --keep      keep the work folder (events, time reports) and print its path
#
#        bench/transfer_bench.sh --lan [--runs N] [--size MIB] [--build DIR] [--keep]
#   --lan       instead of all that: two clients on one bridge and the relay 40 ms away, velorin
#               direct and through the relay beside magic-wormhole both ways, and the stall of a
#               switch from a dropped direct path (bench/transfer_bench_lan.sh; root)
set -euo pipefail
cd "$(dirname "$0")/.."
for argument in "$@"; do
    [ "$argument" = --lan ] && exec bench/transfer_bench_lan.sh "$@"
done

build=build/default
large=0
size_mib=256
keep=0
wormhole=0
rtt=""
transports=(http https)
depth_flags=()
durability=""
while [ $# -gt 0 ]; do
    case "$1" in
        --large) large=1 ;;
        --build) build=$2; shift ;;
        --size) size_mib=$2; shift ;;
        --keep) keep=1 ;;
        --wormhole) wormhole=1 ;;
        --rtt) rtt=$2; shift ;;
        --https-only) transports=(https) ;;
        # Chunk requests each velorin-cli keeps going at once (its --pipeline-depth).
        --pipeline-depth) depth_flags=(--pipeline-depth "$2"); shift ;;
        --durability) durability=$2; shift ;;
        *) echo "usage: $0 [--large] [--build DIR] [--size MIB] [--keep] [--wormhole] [--https-only] [--rtt MS] [--pipeline-depth N] [--durability REPS]" >&2; exit 2 ;;
    esac
    shift
done

cli=$build/cli/velorin-cli
relay=$build/relay/velorin-relay
crypto_bench=$build/bench/bench_crypto
idle_bench=$build/bench/bench_idle_sessions
for program in "$cli" "$relay" "$crypto_bench" "$idle_bench"; do
    [ -x "$program" ] || { echo "missing $program: build first (cmake --build --preset default)" >&2; exit 1; }
done
for tool in /usr/bin/time openssl jq sha256sum; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
cli=$(realpath "$cli"); relay=$(realpath "$relay"); crypto_bench=$(realpath "$crypto_bench")
idle_bench=$(realpath "$idle_bench")

# shellcheck source=bench/bench_helpers.sh
. bench/bench_helpers.sh
# shellcheck source=bench/delayed_link.sh
. bench/delayed_link.sh
if [ -n "$rtt" ]; then
    [[ "$rtt" =~ ^[1-9][0-9]*$ ]] || { echo "--rtt needs a whole number of milliseconds" >&2; exit 2; }
    delayed_link_prepare
fi

# Targets.
readonly RSS_TARGET_KIB=$((32 * 1024))
# 32 chunks of 1 MiB per acknowledgement round, one round per 0.8 s poll period.
readonly WINDOW_BOUND_MBPS=$(awk 'BEGIN { printf "%.1f", 32 * 1048576 / 0.8 / 1e6 }')
readonly STREAMING_TARGET_MBPS=$(awk -v b="$WINDOW_BOUND_MBPS" 'BEGIN { printf "%.1f", 0.95 * b }')
readonly TIMEOUT_SECONDS=900

work=$(mktemp -d "${TMPDIR:-/tmp}/velorin-transfer-bench.XXXXXX")
relay_pid=""
cleanup() {
    delayed_link_down || true
    if [ -n "$relay_pid" ]; then
        kill "$relay_pid" 2>/dev/null || true
        wait "$relay_pid" 2>/dev/null || true
    fi
    if [ "$keep" = 1 ]; then
        echo "work folder kept: $work"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

now() { printf '%s\n' "$EPOCHREALTIME"; }
# The arrival time of the first (or, with "last", the last) stamped event line that jq's
# condition `select_expr` picks.
event_time() {
    local file=$1 select_expr=$2 which=${3:-first}
    local stamps
    stamps=$(jq -rR 'capture("^(?<t>[^ ]+) (?<j>.*)$") | .t as $t
        | (.j | fromjson? // {}) | select('"$select_expr"') | $t' "$file")
    if [ "$which" = last ]; then
        printf '%s\n' "$stamps" | tail -n 1
    else
        printf '%s\n' "$stamps" | head -n 1
    fi
}
time_field() {  # time_field FILE "Maximum resident set size (kbytes)"
    sed -n "s/^[[:space:]]*$2: //p" "$1"
}

echo "Making test files and the self-signed certificate in $work ..."
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj /CN=127.0.0.1 \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost,IP:$DELAYED_LINK_RELAY_ADDRESS" \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
export VELORIN_CA_FILE=$work/cert.pem
sizes=("$size_mib")
[ "$large" = 1 ] && sizes+=(1024)
[ -n "$durability" ] && sizes=(1024)
for mib in "${sizes[@]}"; do
    head -c $((mib * 1048576)) /dev/urandom >"$work/file-$mib.bin"
    sha256sum "$work/file-$mib.bin" | cut -d' ' -f1 >"$work/file-$mib.sha256"
done

# What the kernel alone spends per GiB reading a cached file and writing a new one, to set the
# CPU figures (which include it) beside the bound (which does not).
io_cost() {  # io_cost read|write -> CPU seconds per GiB
    local first=${sizes[0]} spent
    if [ "$1" = read ]; then
        spent=$( { /usr/bin/time -f '%U %S' cat "$work/file-$first.bin" >/dev/null; } 2>&1)
    else
        spent=$( { /usr/bin/time -f '%U %S' dd if=/dev/zero of="$work/io-probe.bin" bs=1M \
            count="$first" status=none; } 2>&1)
        rm -f "$work/io-probe.bin"
    fi
    awk -v t="$spent" -v mib="$first" 'BEGIN { split(t, p, " "); printf "%.2f", (p[1] + p[2]) * 1024 / mib }'
}
read_cost=$(io_cost read)
write_cost=$(io_cost write)

echo "Measuring sealing and hashing alone (bench_crypto) ..."
# The median of several repetitions: one pass swings by a third on a shared machine.
"$crypto_bench" --benchmark_filter='BM_(EncryptChunkInto|DecryptChunkInto|Sha256)$' \
    --benchmark_repetitions=7 --benchmark_report_aggregates_only=true \
    --benchmark_format=json >"$work/crypto.json" 2>/dev/null
rate() { jq -r --arg n "$1_median" '.benchmarks[] | select(.name == $n) | .bytes_per_second' "$work/crypto.json"; }
seal_bps=$(rate BM_EncryptChunkInto)
open_bps=$(rate BM_DecryptChunkInto)
hash_bps=$(rate BM_Sha256)
# CPU seconds per GiB that sealing (or opening) plus hashing alone take, and twice that.
sender_bound=$(awk -v s="$seal_bps" -v h="$hash_bps" 'BEGIN { g = 1073741824; printf "%.3f", 2 * (g / s + g / h) }')
receiver_bound=$(awk -v s="$open_bps" -v h="$hash_bps" 'BEGIN { g = 1073741824; printf "%.3f", 2 * (g / s + g / h) }')
printf '  seal %.0f MB/s, open %.0f MB/s, SHA-256 %.0f MB/s\n' \
    "$(awk -v v="$seal_bps" 'BEGIN { print v / 1e6 }')" \
    "$(awk -v v="$open_bps" 'BEGIN { print v / 1e6 }')" \
    "$(awk -v v="$hash_bps" 'BEGIN { print v / 1e6 }')"
echo "  CPU bound per GiB (twice seal/open + hash): sender $sender_bound s, receiver $receiver_bound s"

start_relay() {  # start_relay http|https wait|no-wait [log] -> sets relay_pid, relay_url
    local transport=$1 waits=$2 log=${3:-} tls=() flags=()
    [ "$transport" = https ] && tls=(--tls-cert "$work/cert.pem" --tls-key "$work/key.pem")
    [ "$waits" = no-wait ] && flags+=(--no-wait)
    [ "$log" = log ] || flags+=(--quiet)
    # A legacy 1 GiB file sits on the relay whole before its download starts.
    flags+=(--max-session-chunk-bytes $((2 * 1073741824)))
    : >"$work/relay.out"
    "$relay" --port 0 "${flags[@]}" "${tls[@]}" >"$work/relay.out" 2>"$work/relay.err" &
    relay_pid=$!
    wait_until "the relay" "$work/relay.err" test -s "$work/relay.out"
    relay_url=$(jq -r .url "$work/relay.out")
}
stop_relay() {  # prints the relay's peak RSS in KiB
    local hwm
    hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$relay_pid/status")
    kill "$relay_pid"
    wait "$relay_pid" 2>/dev/null || true
    relay_pid=""
    printf '%s\n' "$hwm"
}

results=()
failures=0
run_one() {  # run_one MIB streaming|legacy http|https wait|no-wait
    local mib=$1 mode=$2 transport=$3 waits=$4
    local dir=$work/run${run_label:+-$run_label}-$mib-$mode-$transport-$waits
    mkdir -p "$dir/in"
    start_relay "$transport" "$waits"
    local code no_streaming=()
    code=$("$cli" code)
    [ "$mode" = legacy ] && no_streaming=(--no-streaming)
    local started receiver_rc=0 sender_rc=0
    started=$(now)
    ( /usr/bin/time -v -o "$dir/receiver.time" "$cli" session --relay "$relay_url" --code "$code" \
        --name Receiver --receive-dir "$dir/in" "${no_streaming[@]}" "${depth_flags[@]}" --until-files 1 \
        --timeout "$TIMEOUT_SECONDS" --json 2>"$dir/receiver.err" | stamp_lines >"$dir/receiver.events" ) &
    local receiver_job=$!
    ( /usr/bin/time -v -o "$dir/sender.time" "$cli" session --relay "$relay_url" --code "$code" \
        --name Sender --send "$work/file-$mib.bin" "${depth_flags[@]}" --until-sent 1 \
        --timeout "$TIMEOUT_SECONDS" --json 2>"$dir/sender.err" | stamp_lines >"$dir/sender.events" ) &
    local sender_job=$!
    wait "$sender_job" || sender_rc=$?
    wait "$receiver_job" || receiver_rc=$?
    local relay_kib
    relay_kib=$(stop_relay)

    local received="$dir/in/file-$mib.bin" verdict=ok
    if [ $sender_rc -ne 0 ] || [ $receiver_rc -ne 0 ] || [ ! -f "$received" ]; then
        verdict=FAILED
    elif [ "$(sha256sum "$received" | cut -d' ' -f1)" != "$(cat "$work/file-$mib.sha256")" ]; then
        verdict=MISMATCH
    fi
    if [ "$verdict" != ok ]; then
        failures=$((failures + 1))
        echo "  $mib MiB $mode $transport $waits: $verdict (sender exit $sender_rc, receiver exit $receiver_rc)" >&2
        tail -n 3 "$dir/sender.err" "$dir/receiver.err" "$dir/sender.events" "$dir/receiver.events" >&2 || true
        results+=("$mib|$mode|$transport $waits|$verdict")
        rm -f "$received"
        return
    fi
    rm -f "$received"

    local first_upload received_at
    if [ "$mode" = streaming ]; then
        # The offer goes out right after the hashing pass; the first chunk follows it.
        first_upload=$(event_time "$dir/sender.events" \
            '.type == "transfer" and (.text | startswith("Preparing")) and .percent == 100' last)
    else
        first_upload=$(event_time "$dir/sender.events" \
            '.type == "transfer" and (.text | startswith("Encrypting and uploading"))')
    fi
    received_at=$(event_time "$dir/receiver.events" '.type == "received"')
    # The window's own pace: the sender's progress from the end of its first wait for
    # acknowledgements (chunk 33) to its last chunk.
    local steady=-
    if [ "$mode" = streaming ] && [ "$mib" -ge 128 ]; then
        local after_first_round last_chunk
        after_first_round=$(event_time "$dir/sender.events" \
            '.type == "transfer" and (.text | startswith("Streamed")) and .bytes_done == 33 * 1048576')
        last_chunk=$(event_time "$dir/sender.events" \
            '.type == "transfer" and (.text | startswith("Streamed")) and .percent == 100')
        steady=$(awk -v b=$(((mib - 33) * 1048576)) -v t0="$after_first_round" -v t1="$last_chunk" \
            'BEGIN { printf "%.1f", b / 1e6 / (t1 - t0) }')
    fi
    local bytes=$((mib * 1048576))
    local s_cpu r_cpu s_rss r_rss
    local s_user r_user
    s_user=$(time_field "$dir/sender.time" 'User time (seconds)')
    r_user=$(time_field "$dir/receiver.time" 'User time (seconds)')
    s_cpu=$(awk -v u="$s_user" -v s="$(time_field "$dir/sender.time" 'System time (seconds)')" \
        'BEGIN { print u + s }')
    r_cpu=$(awk -v u="$r_user" -v s="$(time_field "$dir/receiver.time" 'System time (seconds)')" \
        'BEGIN { print u + s }')
    s_rss=$(time_field "$dir/sender.time" 'Maximum resident set size (kbytes)')
    r_rss=$(time_field "$dir/receiver.time" 'Maximum resident set size (kbytes)')
    results+=("$(awk -v mib="$mib" -v mode="$mode" -v tr="$transport $waits" -v b="$bytes" \
        -v t0="$started" -v t1="$first_upload" -v t2="$received_at" -v sc="$s_cpu" -v rc="$r_cpu" \
        -v sr="$s_rss" -v rr="$r_rss" -v lr="$relay_kib" -v st="$steady" -v su="$s_user" -v ru="$r_user" 'BEGIN {
            gib = b / 1073741824
            printf "%s|%s|%s|ok|%.1f|%.1f|%s|%.2f|%.2f|%.2f|%.2f|%.1f|%.1f|%.1f", mib, mode, tr,
                b / 1e6 / (t2 - t0), b / 1e6 / (t2 - t1), st, sc / gib, su / gib, rc / gib,
                ru / gib, sr / 1024, rr / 1024, lr / 1024 }')")
    echo "  $mib MiB $mode $transport $waits: $(awk -v b="$bytes" -v t0="$started" -v t2="$received_at" \
        'BEGIN { printf "%.2f s", t2 - t0 }')"
}

# The durability cost: the same 1 GiB transfer with the receiver's syncs as shipped (a batch of
# chunks at a time), after every chunk, and none at all (VELORIN_SYNC_BATCH_CHUNKS, which only
# velorin-cli reads), in turn, so that the machine's load falls on all three alike.
durability_rows=()
run_durability() {  # run_durability LABEL
    local rep variant variants=(batched every none)
    for rep in $(seq "$durability"); do
        # Each round begins with another way, so that none always meets a cold start.
        local first=$(((rep - 1) % 3))
        for variant in "${variants[@]:$first}" "${variants[@]:0:$first}"; do
            case $variant in
                batched) unset VELORIN_SYNC_BATCH_CHUNKS ;;
                every) export VELORIN_SYNC_BATCH_CHUNKS=1 ;;
                none) export VELORIN_SYNC_BATCH_CHUNKS=0 ;;
            esac
            results=()
            run_label=$1-$variant-$rep
            run_one 1024 streaming https wait
            unset VELORIN_SYNC_BATCH_CHUNKS run_label
            local verdict whole
            IFS='|' read -r _ _ _ verdict whole _ <<<"${results[0]}"
            [ "$verdict" = ok ] || whole=-
            durability_rows+=("$1|$variant|$rep|$whole")
        done
    done
}
print_durability() {  # print_durability LABEL
    local variant
    for variant in batched every none; do
        local figures
        figures=$(for row in "${durability_rows[@]}"; do
            IFS='|' read -r label v _ whole <<<"$row"
            if [ "$label" = "$1" ] && [ "$v" = "$variant" ]; then printf '%s ' "$whole"; fi
        done)
        printf '  %-8s %-34s MB/s  (median %s)\n' "$variant" "$figures" \
            "$(printf '%s\n' $figures | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
    done
    # The slowdown of each batched run against the unsynced run of the same round.
    local rep slowdowns=()
    for rep in $(seq "$durability"); do
        local batched="" none=""
        for row in "${durability_rows[@]}"; do
            IFS='|' read -r label v r whole <<<"$row"
            if [ "$label" = "$1" ] && [ "$r" = "$rep" ]; then
                if [ "$v" = batched ]; then batched=$whole; fi
                if [ "$v" = none ]; then none=$whole; fi
            fi
        done
        if [ -n "$batched" ] && [ -n "$none" ] && [ "$batched" != - ] && [ "$none" != - ]; then
            slowdowns+=("$(awk -v b="$batched" -v n="$none" 'BEGIN { printf "%.1f", (n - b) / n * 100 }')")
        fi
    done
    echo "  batched syncs against none, round by round: ${slowdowns[*]} % slower (target under 5 %)"
}
if [ -n "$durability" ]; then
    [[ "$durability" =~ ^[1-9][0-9]*$ ]] || { echo "--durability needs a whole number of repetitions" >&2; exit 2; }
    echo "Durability cost: 1 GiB streaming over HTTPS, $durability round(s) of three ways ..."
    run_durability loopback
    if [ -n "$rtt" ]; then
        echo "Making a link with $rtt ms round trip added ..."
        delayed_link_up "$rtt" "$work/link"
        echo "  ping across it, idle: $(delayed_link_ping)"
        loopback_cli=$cli
        loopback_relay=$relay
        cli=$(delayed_link_wrap clients "$loopback_cli" "$work/velorin-cli-delayed")
        relay=$(delayed_link_wrap relay "$loopback_relay" "$work/velorin-relay-delayed" \
            --host "$DELAYED_LINK_RELAY_ADDRESS" --open)
        run_durability "rtt$rtt"
        cli=$loopback_cli
        relay=$loopback_relay
        delayed_link_down
    fi
    echo
    echo "Whole-transfer MB/s (from the start of both processes to the verified file); the"
    echo "receiver writes to $(df --output=source,fstype "$work" | tail -n 1) under load $(cut -d' ' -f1-3 /proc/loadavg):"
    echo "loopback:"
    print_durability loopback
    if [ -n "$rtt" ]; then
        echo "over the $rtt ms link:"
        print_durability "rtt$rtt"
    fi
    [ $failures -eq 0 ]
    exit
fi

for mib in "${sizes[@]}"; do
    for mode in streaming legacy; do
        for transport in "${transports[@]}"; do
            for waits in wait no-wait; do
                run_one "$mib" "$mode" "$transport" "$waits"
            done
        done
    done
done

idle_rates=()
for waits in wait no-wait; do
    echo "Counting the requests of 100 idle paired sessions ($waits) ..."
    start_relay http "$waits" log
    idle_rates+=("$waits: $("$idle_bench" --relay "$relay_url" --relay-log "$work/relay.err" \
        --pairs 100 --seconds 30)")
    stop_relay >/dev/null
done

wormhole_rows=()
if [ "$wormhole" = 1 ]; then
    ensure_packages magic-wormhole python3-magic-wormhole-mailbox-server \
        magic-wormhole-transit-relay iproute2
    # shellcheck source=bench/wormhole_bench.sh
    . bench/wormhole_bench.sh
    for mib in "${sizes[@]}"; do
        wormhole_rows+=("$(wormhole_run "$work/file-$mib.bin" "$work/wormhole-$mib")")
    done
fi

# The same transfers again, the relay and magic-wormhole's servers on the far side of the
# delayed link from the clients; the link's round trip measured idle and during each run.
delayed_rows=()
if [ -n "$rtt" ]; then
    echo "Making a link with $rtt ms round trip added ..."
    delayed_link_up "$rtt" "$work/link"
    idle_rtt=$(delayed_link_ping)
    echo "  ping across it, idle: $idle_rtt"
    loopback_cli=$cli
    loopback_relay=$relay
    loopback_results=("${results[@]}")
    cli=$(delayed_link_wrap clients "$loopback_cli" "$work/velorin-cli-delayed")
    relay=$(delayed_link_wrap relay "$loopback_relay" "$work/velorin-relay-delayed" \
        --host "$DELAYED_LINK_RELAY_ADDRESS" --open)
    run_label=rtt$rtt
    for mib in "${sizes[@]}"; do
        for mode in streaming legacy; do
            for waits in wait no-wait; do
                results=()
                delayed_link_ping_start
                run_one "$mib" "$mode" https "$waits"
                delayed_link_ping_stop
                delayed_rows+=("${results[0]}|$delayed_link_load_rtt")
            done
        done
        if [ "$wormhole" = 1 ]; then
            delayed_link_ping_start
            row=$(wormhole_run "$work/file-$mib.bin" "$work/wormhole-$run_label-$mib" \
                "$DELAYED_LINK_RELAY_NS" "$DELAYED_LINK_CLIENT_NS" "$DELAYED_LINK_RELAY_ADDRESS")
            delayed_link_ping_stop
            delayed_rows+=("wormhole|$row|$delayed_link_load_rtt")
        fi
    done
    unset run_label
    cli=$loopback_cli
    relay=$loopback_relay
    results=("${loopback_results[@]}")
    delayed_link_down
fi

mark() {  # mark VALUE TARGET le|ge -> "ok" or "MISS"
    awk -v v="$1" -v t="$2" -v op="$3" 'BEGIN { ok = (op == "le") ? (v <= t) : (v >= t); print ok ? "ok" : "MISS" }'
}
rss_target=$(awk -v k="$RSS_TARGET_KIB" 'BEGIN { printf "%.1f", k / 1024 }')
echo
echo "Targets: peak RSS <= $rss_target MiB per side; streaming >= $STREAMING_TARGET_MBPS MB/s" \
    "(95% of the relay window's bound of 32 MiB per 0.8 s poll = $WINDOW_BOUND_MBPS MB/s);"
echo "         CPU per GiB <= sender $sender_bound s, receiver $receiver_bound s" \
    "(twice sealing/opening + hashing alone)."
echo "MB/s are 10^6 bytes per second; 'whole' runs from the start of both processes, 'upload'"
echo "from the sender's first upload, both to the verified file; 'window' is the streaming"
echo "sender's pace after its first acknowledgement round (chunk 33 to the last chunk)."
echo "Kernel file I/O alone on this machine: reading 1 GiB from the page cache $read_cost s," \
    "writing it $write_cost s (CPU, not counted in the bound)."
echo
printf '%-5s %-9s %-13s | %-13s | %-13s | %-13s | %-21s | %-21s | %-12s | %-12s | %s\n' \
    MiB mode proto "whole MB/s" "upload MB/s" "window MB/s" "send CPU s/GiB (user)" "recv CPU s/GiB (user)" \
    "send RSS MiB" "recv RSS MiB" "relay RSS MiB"
for row in "${results[@]}"; do
    IFS='|' read -r mib mode transport verdict whole upload steady s_cpu s_user r_cpu r_user s_rss r_rss l_rss <<<"$row"
    if [ "$verdict" != ok ]; then
        printf '%-5s %-9s %-13s | %s\n' "$mib" "$mode" "$transport" "$verdict"
        continue
    fi
    whole_mark=""; upload_mark=""; steady_mark=""
    if [ "$mode" = streaming ]; then
        whole_mark=$(mark "$whole" "$STREAMING_TARGET_MBPS" ge)
        upload_mark=$(mark "$upload" "$STREAMING_TARGET_MBPS" ge)
        [ "$steady" != - ] && steady_mark=$(mark "$steady" "$STREAMING_TARGET_MBPS" ge)
    fi
    printf '%-5s %-9s %-13s | %6s %-6s | %6s %-6s | %6s %-6s | %5s (%4s) %-7s | %5s (%4s) %-7s | %5s %-6s | %5s %-6s | %s\n' \
        "$mib" "$mode" "$transport" \
        "$whole" "$whole_mark" "$upload" "$upload_mark" "$steady" "$steady_mark" \
        "$s_cpu" "$s_user" "$(mark "$s_cpu" "$sender_bound" le)" \
        "$r_cpu" "$r_user" "$(mark "$r_cpu" "$receiver_bound" le)" \
        "$s_rss" "$(mark "$s_rss" "$rss_target" le)" "$r_rss" "$(mark "$r_rss" "$rss_target" le)" "$l_rss"
done
echo
echo "Every received file's SHA-256 matched: $([ $failures -eq 0 ] && echo yes || echo "NO ($failures runs failed)")"
echo
echo "Relay requests per second, 100 idle paired sessions:"
for rate in "${idle_rates[@]}"; do
    echo "  $rate"
done
if [ "$wormhole" = 1 ]; then
    echo
    echo "magic-wormhole, same files, its own mailbox server and transit relay on loopback:"
    for row in "${wormhole_rows[@]}"; do
        echo "  $row"
    done
fi
if [ -n "$rtt" ]; then
    echo
    echo "Over a link with $rtt ms round trip added between the clients and the relay (HTTPS;"
    echo "ping across it idle: $idle_rtt; 'rtt' is ping's during each run):"
    for row in "${delayed_rows[@]}"; do
        if [ "${row%%|*}" = wormhole ]; then
            IFS='|' read -r _ figures ping <<<"$row"
            echo "  magic-wormhole: $figures; rtt $ping"
            continue
        fi
        IFS='|' read -r mib mode transport verdict whole upload _ s_cpu _ r_cpu _ s_rss r_rss _ ping <<<"$row"
        if [ "$verdict" != ok ]; then
            echo "  $mib MiB $mode $transport: $verdict"
            continue
        fi
        echo "  $mib MiB $mode $transport: whole $whole MB/s, upload $upload MB/s," \
            "CPU s/GiB send $s_cpu recv $r_cpu, RSS MiB send $s_rss recv $r_rss; rtt $ping"
    done
fi
[ $failures -eq 0 ]

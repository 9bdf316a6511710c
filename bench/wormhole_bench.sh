# SPDX-License-Identifier: Apache-2.0
# Sourced by transfer_bench.sh and folder_bench.sh: times magic-wormhole moving one file or
# folder through its own mailbox server and transit relay, everything inside a network namespace
# that has only loopback, so that nothing can leave the machine; or, given two namespaces made
# elsewhere, the servers in one and both clients in the other. Needs root and Debian's
# magic-wormhole, python3-magic-wormhole-mailbox-server and magic-wormhole-transit-relay.

# RECEIVER_NS puts the receiver in a namespace of its own; "direct" lets both clients listen and
# connect directly (otherwise --no-listen sends everything through the transit relay).
wormhole_run() {  # wormhole_run FILE|FOLDER DIR [SERVER_NS CLIENT_NS SERVER_ADDRESS [RECEIVER_NS [direct]]]
    local file=$1 dir=$2 server_ns=${3:-} client_ns=${4:-} address=${5:-127.0.0.1} own_ns=""
    local receiver_ns=${6:-${4:-}} listen=(--no-listen)
    [ "${7:-}" = direct ] && listen=()
    mkdir -p "$dir/in"
    if [ -z "$server_ns" ]; then
        own_ns=velorin-bench-$$
        ip netns add "$own_ns"
        ip netns exec "$own_ns" ip link set lo up
        server_ns=$own_ns
        client_ns=$own_ns
        receiver_ns=$own_ns
    fi
    ip netns exec "$server_ns" twistd3 --pidfile "$dir/mailbox.pid" --logfile "$dir/mailbox.log" \
        wormhole-mailbox --port "tcp:4000:interface=$address" --channel-db="$dir/channels.db"
    ip netns exec "$server_ns" twistd3 --pidfile "$dir/transit.pid" --logfile "$dir/transit.log" \
        transitrelay --port "tcp:4001:interface=$address"
    sleep 2
    local options=(--relay-url "ws://$address:4000/v1" --transit-helper "tcp:$address:4001")
    local started ended
    started=$EPOCHREALTIME
    ip netns exec "$client_ns" /usr/bin/time -v -o "$dir/sender.time" \
        wormhole "${options[@]}" send "${listen[@]}" --code 7-velorin-bench "$file" \
        >"$dir/sender.out" 2>&1 &
    local sender=$!
    ( cd "$dir/in" && ip netns exec "$receiver_ns" /usr/bin/time -v -o "$dir/receiver.time" \
        wormhole "${options[@]}" receive "${listen[@]}" --accept-file 7-velorin-bench \
        >"$dir/receiver.out" 2>&1 )
    wait "$sender" || true
    ended=$EPOCHREALTIME
    kill "$(cat "$dir/mailbox.pid")" "$(cat "$dir/transit.pid")" 2>/dev/null || true
    if [ -n "$own_ns" ]; then
        sleep 0.5
        ip netns delete "$own_ns"
    fi
    local name verdict=ok
    name=$(basename "$file")
    if [ -d "$file" ]; then
        diff -r "$file" "$dir/in/$name" >/dev/null 2>&1 || verdict=FAILED
    elif [ ! -f "$dir/in/$name" ] || [ "$(sha256sum <"$dir/in/$name")" != "$(sha256sum <"$file")" ]; then
        verdict=FAILED
    fi
    rm -rf "${dir:?}/in/$name"
    local bytes s_rss r_rss s_cpu r_cpu
    bytes=$(find "$file" -type f -printf '%s\n' | awk '{ sum += $1 } END { print sum + 0 }')
    field() { sed -n "s/^[[:space:]]*$2: //p" "$1"; }
    s_rss=$(field "$dir/sender.time" 'Maximum resident set size (kbytes)')
    r_rss=$(field "$dir/receiver.time" 'Maximum resident set size (kbytes)')
    s_cpu=$(awk -v u="$(field "$dir/sender.time" 'User time (seconds)')" \
        -v s="$(field "$dir/sender.time" 'System time (seconds)')" 'BEGIN { print u + s }')
    r_cpu=$(awk -v u="$(field "$dir/receiver.time" 'User time (seconds)')" \
        -v s="$(field "$dir/receiver.time" 'System time (seconds)')" 'BEGIN { print u + s }')
    awk -v b="$bytes" -v t0="$started" -v t1="$ended" -v sr="$s_rss" -v rr="$r_rss" \
        -v sc="$s_cpu" -v rc="$r_cpu" -v v="$verdict" 'BEGIN {
            gib = b / 1073741824
            printf "%.0f MiB: %s, %.2f s whole (%.1f MB/s), CPU s/GiB send %.2f recv %.2f, RSS MiB send %.1f recv %.1f",
                b / 1048576, v, t1 - t0, b / 1e6 / (t1 - t0), sc / gib, rc / gib, sr / 1024, rr / 1024 }'
}

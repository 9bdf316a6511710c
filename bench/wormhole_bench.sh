# Sourced by transfer_bench.sh: times magic-wormhole moving one file through its own mailbox
# server and transit relay, everything inside a network namespace that has only loopback, so
# that nothing can leave the machine. Needs root and Debian's magic-wormhole,
# python3-magic-wormhole-mailbox-server and magic-wormhole-transit-relay.

wormhole_run() {  # wormhole_run FILE DIR -> one line of figures
    local file=$1 dir=$2 ns=velorin-bench-$$
    mkdir -p "$dir/in"
    ip netns add "$ns"
    ip netns exec "$ns" ip link set lo up
    ip netns exec "$ns" twistd3 --pidfile "$dir/mailbox.pid" --logfile "$dir/mailbox.log" \
        wormhole-mailbox --port tcp:4000:interface=127.0.0.1 --channel-db="$dir/channels.db"
    ip netns exec "$ns" twistd3 --pidfile "$dir/transit.pid" --logfile "$dir/transit.log" \
        transitrelay --port tcp:4001:interface=127.0.0.1
    sleep 2
    local options=(--relay-url ws://127.0.0.1:4000/v1 --transit-helper tcp:127.0.0.1:4001)
    local started ended
    started=$EPOCHREALTIME
    ip netns exec "$ns" /usr/bin/time -v -o "$dir/sender.time" \
        wormhole "${options[@]}" send --no-listen --code 7-velorin-bench "$file" \
        >"$dir/sender.out" 2>&1 &
    local sender=$!
    ( cd "$dir/in" && ip netns exec "$ns" /usr/bin/time -v -o "$dir/receiver.time" \
        wormhole "${options[@]}" receive --no-listen --accept-file 7-velorin-bench \
        >"$dir/receiver.out" 2>&1 )
    wait "$sender" || true
    ended=$EPOCHREALTIME
    kill "$(cat "$dir/mailbox.pid")" "$(cat "$dir/transit.pid")" 2>/dev/null || true
    sleep 0.5
    ip netns delete "$ns"
    local name verdict=ok
    name=$(basename "$file")
    if [ ! -f "$dir/in/$name" ] || [ "$(sha256sum <"$dir/in/$name")" != "$(sha256sum <"$file")" ]; then
        verdict=FAILED
    fi
    rm -f "$dir/in/$name"
    local bytes s_rss r_rss s_cpu r_cpu
    bytes=$(stat -c %s "$file")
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

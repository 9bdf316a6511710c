# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Sourced by transfer_bench.sh and folder_bench.sh, after bench_helpers.sh: two network
# namespaces, one for the servers and one for the clients, joined by a link that delays every
# frame, so that a transfer can be timed over a round trip longer than loopback's. The kernel
# here has no netem, so the delay comes from user space: the clients' tap device is a port of a
# VDE hub, and a wirefilter carries the hub's frames to the servers' tap device and back, holding
# each one for half the round trip. Nothing is routed out of either namespace. Needs root.

readonly DELAYED_LINK_RELAY_ADDRESS=10.77.0.1
readonly DELAYED_LINK_CLIENT_ADDRESS=10.77.0.2
readonly DELAYED_LINK_RELAY_NS=velorin-rtt-relay-$$
readonly DELAYED_LINK_CLIENT_NS=velorin-rtt-clients-$$
delayed_link_dir=""
delayed_link_ping_pid=""
delayed_link_load_rtt=""

delayed_link_prepare() {  # delayed_link_prepare -> exits with a message unless it can run
    if [ "$(id -u)" != 0 ]; then
        echo "--rtt makes network namespaces and tap devices: run it as root" >&2
        exit 1
    fi
    ensure_packages vde-switch vde-wirefilter iputils-ping iproute2
}

delayed_link_up() {  # delayed_link_up RTT_MS DIR
    local rtt_ms=$1
    delayed_link_dir=$2
    mkdir -p "$delayed_link_dir"
    local ns
    for ns in "$DELAYED_LINK_RELAY_NS" "$DELAYED_LINK_CLIENT_NS"; do
        ip netns add "$ns"
        ip -n "$ns" link set lo up
        ip -n "$ns" tuntap add dev link0 mode tap
    done
    ip -n "$DELAYED_LINK_RELAY_NS" addr add "$DELAYED_LINK_RELAY_ADDRESS/24" dev link0
    ip -n "$DELAYED_LINK_CLIENT_NS" addr add "$DELAYED_LINK_CLIENT_ADDRESS/24" dev link0
    # Fixed neighbours: an ARP exchange would put its own delayed round trips into the
    # first connection, and a lost one would stall it.
    local relay_mac client_mac
    relay_mac=$(ip -n "$DELAYED_LINK_RELAY_NS" -br link show link0 | awk '{ print $3 }')
    client_mac=$(ip -n "$DELAYED_LINK_CLIENT_NS" -br link show link0 | awk '{ print $3 }')
    ip -n "$DELAYED_LINK_CLIENT_NS" neigh replace "$DELAYED_LINK_RELAY_ADDRESS" \
        lladdr "$relay_mac" dev link0 nud permanent
    ip -n "$DELAYED_LINK_RELAY_NS" neigh replace "$DELAYED_LINK_CLIENT_ADDRESS" \
        lladdr "$client_mac" dev link0 nud permanent
    for ns in "$DELAYED_LINK_RELAY_NS" "$DELAYED_LINK_CLIENT_NS"; do
        ip -n "$ns" link set link0 up
    done

    ip netns exec "$DELAYED_LINK_CLIENT_NS" vde_switch --daemon --hub --tap link0 \
        --sock "$delayed_link_dir/switch" --pidfile "$delayed_link_dir/switch.pid" \
        </dev/null >"$delayed_link_dir/switch.log" 2>&1
    wait_until vde_switch "$delayed_link_dir/switch.log" test -S "$delayed_link_dir/switch/ctl"
    # wirefilter stops when its standard input ends, hence the never-ending pipe; its shell
    # leads a new process group, which is how the pair is stopped again.
    local half_ms
    half_ms=$(awk -v r="$rtt_ms" 'BEGIN { print r / 2 }')
    # shellcheck disable=SC2016 # expanded by that shell
    ip netns exec "$DELAYED_LINK_RELAY_NS" setsid -f sh -c \
        'echo $$ >"$1/wirefilter.pgid"; sleep infinity | wirefilter -v "$1/switch:tap://link0" -d "$2"' \
        sh "$delayed_link_dir" "$half_ms" </dev/null >"$delayed_link_dir/wirefilter.log" 2>&1
    if ! ip netns exec "$DELAYED_LINK_CLIENT_NS" ping -c 1 -w 10 -q "$DELAYED_LINK_RELAY_ADDRESS" >/dev/null 2>&1; then
        echo "the delayed link carries nothing" >&2
        cat "$delayed_link_dir"/*.log >&2
        exit 1
    fi
}

delayed_link_down() {  # stops everything in both namespaces and removes them; safe to repeat
    [ -n "$delayed_link_dir" ] || return 0
    delayed_link_ping_stop || true
    if [ -s "$delayed_link_dir/wirefilter.pgid" ]; then
        kill -- "-$(cat "$delayed_link_dir/wirefilter.pgid")" 2>/dev/null || true
    fi
    if [ -s "$delayed_link_dir/switch.pid" ]; then
        kill "$(cat "$delayed_link_dir/switch.pid")" 2>/dev/null || true
    fi
    local ns pids
    for ns in "$DELAYED_LINK_RELAY_NS" "$DELAYED_LINK_CLIENT_NS"; do
        [ -e "/run/netns/$ns" ] || continue
        # Whatever an interrupted run left inside (a relay, a client, a mailbox server).
        pids=$(ip netns pids "$ns")
        # shellcheck disable=SC2086 # one pid a word
        [ -z "$pids" ] || kill $pids 2>/dev/null || true
        ip netns delete "$ns" || true
    done
    delayed_link_dir=""
}

delayed_link_wrap() {  # delayed_link_wrap relay|clients PROGRAM WRAPPER [ARGS...]
    # netns_wrap (bench_helpers.sh) for that side's namespace.
    local side=$1 ns=$DELAYED_LINK_CLIENT_NS
    shift
    [ "$side" = relay ] && ns=$DELAYED_LINK_RELAY_NS
    netns_wrap "$ns" "$@"
}

# "avg A ms, max M ms" from the summary line of ping -q.
_delayed_link_rtt_summary() {
    sed -n 's|^rtt min/avg/max/mdev = [0-9.]*/\([0-9.]*\)/\([0-9.]*\)/.*|avg \1 ms, max \2 ms|p' "$1"
}

delayed_link_ping() {  # delayed_link_ping -> the round trip of an idle link
    ip netns exec "$DELAYED_LINK_CLIENT_NS" ping -c 20 -i 0.1 -q "$DELAYED_LINK_RELAY_ADDRESS" \
        >"$delayed_link_dir/ping-idle.txt" 2>&1
    _delayed_link_rtt_summary "$delayed_link_dir/ping-idle.txt"
}

delayed_link_ping_start() {  # pings across the link until delayed_link_ping_stop
    ip netns exec "$DELAYED_LINK_CLIENT_NS" ping -i 0.2 -q "$DELAYED_LINK_RELAY_ADDRESS" \
        >"$delayed_link_dir/ping-load.txt" 2>&1 &
    delayed_link_ping_pid=$!
}

delayed_link_ping_stop() {  # sets delayed_link_load_rtt to the round trip while the pings ran
    # Not to be called in a subshell, which could not wait for ping's summary.
    [ -n "$delayed_link_ping_pid" ] || return 0
    kill -INT "$delayed_link_ping_pid" 2>/dev/null || true
    wait "$delayed_link_ping_pid" 2>/dev/null || true
    delayed_link_ping_pid=""
    # shellcheck disable=SC2034 # read by the benchmark scripts
    delayed_link_load_rtt=$(_delayed_link_rtt_summary "$delayed_link_dir/ping-load.txt")
}

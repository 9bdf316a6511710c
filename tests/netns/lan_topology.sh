#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The topology people meet most, in network namespaces: two client hosts on one bridge (a home or
# office network) and a relay host reachable through a link that delays every frame (the
# internet), built on bench/delayed_link.sh. Nothing is routed out of the namespaces. Needs root.
#
#   lan_topology.sh up DIR [RTT_MS]   builds it (RTT_MS to the relay, default 40), writes
#                                     DIR/topology.env, prints "ready" and keeps it up until
#                                     SIGTERM or SIGINT, or until its parent process ends; then
#                                     removes everything it made
#   lan_topology.sh cut DIR drop|reject   cuts the direct path between the two clients (both
#                                     directions, IPv4 and IPv6): drop loses every packet; reject
#                                     answers TCP with a reset and anything else with an ICMP error
#   lan_topology.sh heal DIR          undoes the cut
#
#   client a  eth0 10.78.0.2 fd78::2 --+
#                                       +-- br0 10.78.0.1 (lan) -- delayed link -- relay 10.77.0.1
#   client b  eth0 10.78.0.3 fd78::3 --+       10.77.0.2
set -euo pipefail
cd "$(dirname "$0")/../.."

usage() { echo "usage: $0 up DIR [RTT_MS] | cut DIR drop|reject | heal DIR" >&2; exit 2; }
[ $# -ge 2 ] || usage
command=$1
dir=$2

cut_rules() {  # cut_rules NS PEER_V4 PEER_V6 drop|reject
    local verdict=$4
    local rules
    if [ "$verdict" = drop ]; then
        rules="ip daddr $2 drop
               ip6 daddr $3 drop"
    else
        # In the output hook, a reset or ICMP error reaches the local socket at once.
        rules="ip daddr $2 meta l4proto tcp reject with tcp reset
               ip daddr $2 reject
               ip6 daddr $3 meta l4proto tcp reject with tcp reset
               ip6 daddr $3 reject"
    fi
    ip netns exec "$1" nft -f - <<NFT
table inet velorin_cut {
    chain output {
        type filter hook output priority 0; policy accept;
        $rules
    }
}
NFT
}

case "$command" in
    cut | heal)
        # shellcheck source=/dev/null
        . "$dir/topology.env"
        for ns in "$LAN_NS_A" "$LAN_NS_B"; do
            ip netns exec "$ns" nft delete table inet velorin_cut 2>/dev/null || true
        done
        if [ "$command" = cut ]; then
            mode=${3:-}
            [ "$mode" = drop ] || [ "$mode" = reject ] || usage
            cut_rules "$LAN_NS_A" "$LAN_ADDRESS_B" "$LAN_ADDRESS6_B" "$mode"
            cut_rules "$LAN_NS_B" "$LAN_ADDRESS_A" "$LAN_ADDRESS6_A" "$mode"
        fi
        exit 0
        ;;
    up) ;;
    *) usage ;;
esac

rtt_ms=${3:-40}
mkdir -p "$dir"

# What bench/delayed_link.sh expects of the script that sources it.
ensure_packages() {
    local package
    for package in "$@"; do
        dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qx installed || {
            echo "lan_topology: $package is missing (scripts/install-deps.sh installs it)" >&2
            exit 1
        }
    done
}
wait_until() {
    local what=$1 log=$2 tries=0
    shift 2
    until "$@"; do
        tries=$((tries + 1))
        [ $tries -lt 200 ] || { echo "$what did not start" >&2; cat "$log" >&2; exit 1; }
        sleep 0.05
    done
}
# shellcheck source=bench/delayed_link.sh
. bench/delayed_link.sh
delayed_link_prepare
ensure_packages nftables

readonly LAN_NS_A=velorin-lan-a-$$
readonly LAN_NS_B=velorin-lan-b-$$
parent=$PPID

teardown() {
    trap - EXIT INT TERM
    local ns pids
    for ns in "$LAN_NS_A" "$LAN_NS_B"; do
        [ -e "/run/netns/$ns" ] || continue
        pids=$(ip netns pids "$ns")
        # shellcheck disable=SC2086 # one pid a word
        [ -z "$pids" ] || kill $pids 2>/dev/null || true
        ip netns delete "$ns" || true
    done
    delayed_link_down
    rm -f "$dir/topology.env"
}
trap teardown EXIT
trap 'exit 0' INT TERM

delayed_link_up "$rtt_ms" "$dir/delayed-link"
lan=$DELAYED_LINK_CLIENT_NS
relay=$DELAYED_LINK_RELAY_NS

ip -n "$lan" link add br0 type bridge
ip -n "$lan" addr add 10.78.0.1/24 dev br0
ip -n "$lan" addr add fd78::1/64 dev br0 nodad
ip -n "$lan" link set br0 up
ip netns exec "$lan" sysctl -qw net.ipv4.ip_forward=1
ip -n "$relay" route add 10.78.0.0/24 via "$DELAYED_LINK_CLIENT_ADDRESS"

host=2
for side in a b; do
    ns=$LAN_NS_A
    [ "$side" = b ] && ns=$LAN_NS_B
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    ip -n "$lan" link add "port-$side" type veth peer name eth0 netns "$ns"
    ip -n "$lan" link set "port-$side" master br0 up
    ip -n "$ns" addr add "10.78.0.$host/24" dev eth0
    ip -n "$ns" addr add "fd78::$host/64" dev eth0 nodad
    ip -n "$ns" link set eth0 up
    ip -n "$ns" route add default via 10.78.0.1
    host=$((host + 1))
done

ip netns exec "$LAN_NS_A" ping -c 1 -W 5 -q 10.78.0.3 >/dev/null ||
    { echo "lan_topology: the bridge carries nothing" >&2; exit 1; }
ip netns exec "$LAN_NS_B" ping -c 1 -W 5 -q "$DELAYED_LINK_RELAY_ADDRESS" >/dev/null ||
    { echo "lan_topology: the relay cannot be reached" >&2; exit 1; }

cat >"$dir/topology.env.new" <<ENV
LAN_NS_A=$LAN_NS_A
LAN_NS_B=$LAN_NS_B
LAN_NS_LAN=$lan
LAN_NS_RELAY=$relay
LAN_ADDRESS_A=10.78.0.2
LAN_ADDRESS_B=10.78.0.3
LAN_ADDRESS6_A=fd78::2
LAN_ADDRESS6_B=fd78::3
LAN_RELAY_ADDRESS=$DELAYED_LINK_RELAY_ADDRESS
ENV
mv "$dir/topology.env.new" "$dir/topology.env"
echo ready
# A parent that is gone already (PID 1) cannot be watched: then only a signal ends it.
while [ "$parent" = 1 ] || kill -0 "$parent" 2>/dev/null; do
    sleep 0.2
done

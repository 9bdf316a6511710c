#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The direct link alone, without a session: sealed 1 MiB chunks (1,048,604 bytes each) from one
# direct_link_peer process to another, the receiver asking for 8 at a time and acknowledging each,
# as a download does. Prints, for every path and over repeated runs, the range of
#   - MB/s (10^6 bytes per second) at the receiver, from its first chunk to its last;
#   - CPU seconds per GiB moved on each side, user and system apart: TLS (AES-128-GCM) and the
#     copies into and out of its records are user time, the socket calls and the kernel's copies
#     system time.
# Paths: loopback (both processes on this machine), and as root two client network namespaces on
# one bridge (tests/netns/lan_topology.sh). Beside them, what bounds a link: TCP between the two
# namespaces (iperf3) and AES-128-GCM on one core (openssl speed).
# Without --seal one sealed chunk is sent again and again, so the figures are the link's; with
# it every chunk is sealed for its place and opened on arrival (the crypto a transfer adds).
#
# Usage: bench/direct_link_bench.sh [--build DIR] [--runs N] [--mib N] [--seal] [--no-netns]
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/default
runs=3
mib=1024
seal=()
netns=1
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$2; shift ;;
        --runs) runs=$2; shift ;;
        --mib) mib=$2; shift ;;
        --seal) seal=(--seal) ;;
        --no-netns) netns=0 ;;
        *) echo "usage: $0 [--build DIR] [--runs N] [--mib N] [--seal] [--no-netns]" >&2; exit 2 ;;
    esac
    shift
done
peer=$build/tests/direct_link_peer
[ -x "$peer" ] || { echo "$peer is missing: build first (cmake --build --preset default)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || netns=0

work=$(mktemp -d "${TMPDIR:-/tmp}/velorin-direct-bench.XXXXXX")
keeper=""
cleanup() {
    if [ -n "$keeper" ]; then
        kill -TERM "$keeper" 2>/dev/null || true
        wait "$keeper" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# run_pair NAME WRAP_A WRAP_B: one transfer; appends "mbps send_user send_sys recv_user recv_sys"
# to $work/NAME.txt.
run_pair() {
    local name=$1 wrap_a=$2 wrap_b=$3 meet key
    meet=$(mktemp -d "$work/meet.XXXXXX")
    key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
    # shellcheck disable=SC2086 # the wrappers are words
    $wrap_a "$peer" --dir "$meet" --name a --peer b --own-id AAAAAAAA --peer-id BBBBBBBB \
        --key "$key" --send "$mib" "${seal[@]}" >"$meet/a.out" 2>"$meet/a.err" &
    local sender=$!
    # shellcheck disable=SC2086
    $wrap_b "$peer" --dir "$meet" --name b --peer a --own-id BBBBBBBB --peer-id AAAAAAAA \
        --key "$key" --receive "$mib" "${seal[@]}" >"$meet/b.out" 2>"$meet/b.err" || {
        echo "$name: the receiver failed:" >&2; cat "$meet"/*.err "$meet"/*.out >&2; exit 1; }
    wait "$sender" || { echo "$name: the sender failed:" >&2; cat "$meet"/*.err >&2; exit 1; }
    python3 - "$meet/a.out" "$meet/b.out" "$mib" >>"$work/$name.txt" <<'PY'
import json, sys
def done(path):
    return [json.loads(l) for l in open(path) if '"done"' in l][-1]
sent, got, mib = done(sys.argv[1]), done(sys.argv[2]), int(sys.argv[3])
gib = mib / 1024
print(got["received_bytes"] / got["receive_seconds"] / 1e6,
      sent["cpu_user_seconds"] / gib, sent["cpu_system_seconds"] / gib,
      got["cpu_user_seconds"] / gib, got["cpu_system_seconds"] / gib)
PY
}

summary() {  # summary NAME LABEL
    python3 - "$work/$1.txt" "$2" <<'PY'
import sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
cols = list(zip(*rows))
span = lambda c, f: (f % min(c)) + ("" if min(c) == max(c) else "-" + (f % max(c)))
print("%-22s %-14s %-28s %s" % (sys.argv[2], span(cols[0], "%.0f"),
      span(cols[1], "%.2f") + " + " + span(cols[2], "%.2f"),
      span(cols[3], "%.2f") + " + " + span(cols[4], "%.2f")))
PY
}

echo "direct link: $mib sealed chunks of 1 MiB one way, $runs runs${seal:+, sealed and opened per chunk}"
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for _ in $(seq "$runs"); do run_pair loopback "" ""; done

if [ "$netns" = 1 ]; then
    tests/netns/lan_topology.sh up "$work/topology" >"$work/topology.log" 2>&1 &
    keeper=$!
    for _ in $(seq 600); do
        grep -qx ready "$work/topology.log" 2>/dev/null && break
        kill -0 "$keeper" 2>/dev/null || { cat "$work/topology.log" >&2; exit 1; }
        sleep 0.1
    done
    # shellcheck source=/dev/null
    . "$work/topology/topology.env"
    for _ in $(seq "$runs"); do
        run_pair bridge "ip netns exec $LAN_NS_A" "ip netns exec $LAN_NS_B"
    done
fi

echo
printf '%-22s %-14s %-28s %s\n' "path" "MB/s" "sender CPU s/GiB user + sys" "receiver CPU s/GiB user + sys"
summary loopback "loopback"
[ "$netns" = 0 ] || summary bridge "bridge (namespaces)"
echo
if [ "$netns" = 1 ] && command -v iperf3 >/dev/null; then
    ip netns exec "$LAN_NS_B" iperf3 -s -1 -D -p 5201 --pidfile "$work/iperf3.pid" >/dev/null 2>&1
    sleep 0.3
    ip netns exec "$LAN_NS_A" iperf3 -c "$LAN_ADDRESS_B" -p 5201 -t 3 -J >"$work/iperf3.json" 2>/dev/null &&
        python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print("TCP between the namespaces (iperf3, 3 s): %.1f Gbit/s" % (d["end"]["sum_received"]["bits_per_second"]/1e9))' "$work/iperf3.json"
fi
openssl speed -evp aes-128-gcm -bytes 16384 -seconds 1 2>/dev/null |
    awk '/^AES-128-GCM/ { v=$NF; sub("k","",v); printf "AES-128-GCM on one core (openssl speed, 16 KiB records): %.0f MB/s\n", v*1000/1e6 }'
[ "$netns" = 1 ] || echo "(the bridge path needs root: run as root for it)"

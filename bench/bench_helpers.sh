# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Sourced by the benchmark scripts: installing what only a benchmark needs, waiting for a
# program to start, stamping event lines, and running a program in a network namespace.

# Installs what only a benchmark needs, so the project's install script leaves it out.
ensure_packages() {  # ensure_packages DEBIAN_PACKAGE...
    local package
    for package in "$@"; do
        dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qx installed ||
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$package"
    done
}

# Runs COMMAND every 0.05 s until it succeeds; after 10 s stops the benchmark, showing LOG.
wait_until() {  # wait_until WHAT LOG COMMAND...
    local what=$1 log=$2 tries=0
    shift 2
    until "$@"; do
        tries=$((tries + 1))
        [ $tries -lt 200 ] || { echo "$what did not start" >&2; cat "$log" >&2; exit 1; }
        sleep 0.05
    done
}

# Prefixes every line with the wall-clock time it arrived at.
stamp_lines() {
    local line
    while IFS= read -r line; do
        printf '%s %s\n' "$EPOCHREALTIME" "$line"
    done
}

netns_wrap() {  # netns_wrap NAMESPACE PROGRAM WRAPPER [ARGS...]
    # Writes WRAPPER, which runs PROGRAM with ARGS and its own arguments in NAMESPACE, as the
    # same process (so its pid, RSS and CPU time are PROGRAM's), and prints its path.
    local ns=$1 program=$2 wrapper=$3
    shift 3
    printf '#!/bin/bash\nexec ip netns exec %q %q' "$ns" "$program" >"$wrapper"
    [ $# -eq 0 ] || printf ' %q' "$@" >>"$wrapper"
    printf ' "$@"\n' >>"$wrapper"
    chmod +x "$wrapper"
    printf '%s\n' "$wrapper"
}

netns_passive_opens() {  # netns_passive_opens NAMESPACE -> TCP connections accepted in it so far
    ip netns exec "$1" awk '/^Tcp:/ {
        if (!column) { for (i = 1; i <= NF; i++) if ($i == "PassiveOpens") column = i; next }
        print $column }' /proc/net/snmp
}

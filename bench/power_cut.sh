#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A power cut right after velorin-cli reports a file received: the receiver's download folder is
# an ext4 file system in an image on a loop device, which is shut down (EXT4_IOC_SHUTDOWN without
# flushing its journal, as a cut leaves it) DELAY seconds after the "received" line, mounted
# again, and each received file is compared with what was sent. A 32 MiB file and a folder of
# three files are each cut at every DELAY given. Prints one line per case; exits non-zero when a
# file reported received did not survive. Needs root (loop devices, mounts).
#
# Usage: bench/power_cut.sh [--build DIR] [--delays "0 5"]
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/default
delays="0 5"
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$2; shift ;;
        --delays) delays=$2; shift ;;
        *) echo "usage: $0 [--build DIR] [--delays \"0 5\"]" >&2; exit 2 ;;
    esac
    shift
done
[ "$(id -u)" = 0 ] || { echo "power_cut: needs root for loop devices and mounts" >&2; exit 1; }
cli=$(realpath "$build/cli/velorin-cli")
relay=$(realpath "$build/relay/velorin-relay")
for tool in mkfs.ext4 losetup python3 jq sha256sum; do
    command -v "$tool" >/dev/null || { echo "power_cut: missing $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/velorin-power-cut.XXXXXX")
loop=""
relay_pid=""
cleanup() {
    [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null || true
    mountpoint -q "$work/mnt" 2>/dev/null && umount "$work/mnt" || true
    [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# What a cut leaves: the file system stops at once and its journal is not flushed.
shutdown_fs() {  # shutdown_fs MOUNTPOINT
    python3 - "$1" <<'EOF'
import fcntl, os, struct, sys
EXT4_IOC_SHUTDOWN = 0x8004587D  # _IOR('X', 125, __u32)
EXT4_GOING_FLAGS_NOLOGFLUSH = 2
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.ioctl(fd, EXT4_IOC_SHUTDOWN, struct.pack("I", EXT4_GOING_FLAGS_NOLOGFLUSH))
os.close(fd)
EOF
}

mkdir -p "$work/out/Album/2024"
head -c $((32 * 1048576)) /dev/urandom >"$work/out/film.bin"
for name in a b; do head -c $((3 * 1048576 + 17)) /dev/urandom >"$work/out/Album/$name.jpg"; done
head -c 4096 /dev/urandom >"$work/out/Album/2024/c.jpg"

"$relay" --port 0 --quiet >"$work/relay.out" 2>"$work/relay.err" &
relay_pid=$!
for _ in $(seq 100); do [ -s "$work/relay.out" ] && break; sleep 0.05; done
relay_url=$(jq -r .url "$work/relay.out")

failures=0
run_case() {  # run_case WHAT SOURCE FILES DELAY
    local what=$1 source=$2 files=$3 delay=$4
    truncate -s 256M "$work/disk.img"
    mkfs.ext4 -q -F "$work/disk.img"
    loop=$(losetup -f --show "$work/disk.img")
    mkdir -p "$work/mnt"
    mount "$loop" "$work/mnt"
    mkdir -p "$work/mnt/in"
    sync -f "$work/mnt"
    local code
    code=$("$cli" code)
    "$cli" session --relay "$relay_url" --code "$code" --receive-dir "$work/mnt/in" --json \
        --until-files "$files" --timeout 120 >"$work/receiver.events" 2>"$work/receiver.err" &
    local receiver=$!
    "$cli" session --relay "$relay_url" --code "$code" --send "$source" --until-sent 1 \
        --timeout 120 >/dev/null 2>&1 &
    local sender=$!
    # The cut comes DELAY seconds after the last file is reported received.
    local reported=0
    for _ in $(seq 2400); do
        reported=$(grep -c '"type": "received"' "$work/receiver.events" || true)
        [ "$reported" -ge "$files" ] && break
        sleep 0.05
    done
    sleep "$delay"
    shutdown_fs "$work/mnt"
    kill "$receiver" "$sender" 2>/dev/null || true
    wait "$receiver" "$sender" 2>/dev/null || true
    local paths
    paths=$(jq -r 'select(.type == "received") | .path' "$work/receiver.events")
    umount "$work/mnt"
    losetup -d "$loop"
    loop=$(losetup -f --show "$work/disk.img")
    mount "$loop" "$work/mnt"  # replays the journal, as the next boot would
    local survived=0 lost=0 empty=0 differs=0 path
    while IFS= read -r path; do
        [ -n "$path" ] || continue
        local sent=$source
        [ -d "$source" ] && sent=$(dirname "$source")/${path#"$work/mnt/in/"}
        if [ ! -f "$path" ]; then
            lost=$((lost + 1))
        elif [ ! -s "$path" ] && [ -s "$sent" ]; then
            empty=$((empty + 1))
        elif cmp -s "$path" "$sent"; then
            survived=$((survived + 1))
        else
            differs=$((differs + 1))
        fi
    done <<<"$paths"
    umount "$work/mnt"
    losetup -d "$loop"
    loop=""
    rm -f "$work/disk.img"
    local verdict=ok
    [ $((lost + empty + differs)) -eq 0 ] && [ "$reported" -ge "$files" ] || { verdict=FAILED; failures=$((failures + 1)); }
    printf '  %-22s cut %2s s after received: %d of %d reported files intact, %d gone, %d empty, %d different  %s\n' \
        "$what" "$delay" "$survived" "$reported" "$lost" "$empty" "$differs" "$verdict"
}

echo "Power cuts after $cli reported files received:"
for delay in $delays; do
    run_case "32 MiB file" "$work/out/film.bin" 1 "$delay"
    run_case "folder of 3 files" "$work/out/Album" 3 "$delay"
done
[ $failures -eq 0 ]

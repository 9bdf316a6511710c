#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages from a build folder, unpacks them into a temporary root and checks
# what a user and an operator would get: files, metadata, a valid desktop entry with its icons,
# manual pages, shell completion, a systemd unit that keeps keys off the command line, maintainer
# scripts that install quietly and purge the state, and programs that start from their unpacked
# paths.
#   test_packages.sh BUILD_DIR
set -euo pipefail
build_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/velorin-packages.XXXXXX")
relay_pid=
cleanup() {
    [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cpack --config "$build_dir/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; exit 1; }

deb_of() { ls "$work"/out/"$1"_*_amd64.deb 2>/dev/null | head -n 1; }
declare -A program=([velorin-transfer]=velorin-transfer [velorin-cli]=velorin-cli [velorin-relay]=velorin-relay)
for package in velorin-transfer velorin-cli velorin-relay; do
    deb=$(deb_of "$package")
    [ -n "$deb" ] || { fail "no package $package"; continue; }
    [ "$(dpkg-deb -f "$deb" Package)" = "$package" ] || fail "$deb: wrong Package field"
    root="$work/root-$package"
    dpkg-deb -x "$deb" "$root"
    # Each package holds its own program and no other.
    mapfile -t programs < <(cd "$root" && find usr/bin -type f)
    [ "${programs[*]}" = "usr/bin/${program[$package]}" ] || fail "$package ships: ${programs[*]}"
    file "$root/usr/bin/${program[$package]}" | grep -q 'not stripped' && fail "$package: not stripped"
    dpkg-deb -x "$deb" "$work/root"
done

depends() { dpkg-deb -f "$(deb_of "$1")" Depends; }
depends velorin-transfer | grep -q 'libqt6widgets6' || fail "velorin-transfer does not depend on Qt"
depends velorin-transfer | grep -q 'qt6-qpa-plugins' || fail "velorin-transfer lacks the display plugins"
for package in velorin-cli velorin-relay; do
    depends "$package" | grep -q 'libqt6' && fail "$package depends on Qt"
    depends "$package" | grep -q 'libssl3' || fail "$package does not depend on OpenSSL"
done
depends velorin-relay | grep -q 'adduser' || fail "velorin-relay cannot create its user"

root="$work/root"
desktop="$root/usr/share/applications/velorin-transfer.desktop"
desktop-file-validate "$desktop" || fail "desktop entry does not validate"
grep -qx 'Exec=velorin-transfer' "$desktop" || fail "desktop entry starts another program"
icon=$(sed -n 's/^Icon=//p' "$desktop")
[ -s "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no icon named $icon"
# Bitmaps beside the SVG, for desktops and toolkits without an SVG reader.
for size in 16 22 24 32 48 64 128 256; do
    png="$root/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png"
    file "$png" 2>/dev/null | grep -q "PNG image data, $size x $size," || fail "no $size px icon: $png"
done

# A manual page per program, in its own package, that man renders without a warning.
declare -A manual=([velorin-transfer]=man1/velorin-transfer.1.gz [velorin-cli]=man1/velorin-cli.1.gz
    [velorin-relay]=man8/velorin-relay.8.gz)
for package in velorin-transfer velorin-cli velorin-relay; do
    page="$work/root-$package/usr/share/man/${manual[$package]}"
    [ -s "$page" ] || { fail "$package has no manual page"; continue; }
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) ||
        fail "$package: man cannot render its page"
    [ -z "$warnings" ] || fail "$package: manual page warnings: $warnings"
done

# Completion of velorin-cli's commands and options in bash.
completion="$work/root-velorin-cli/usr/share/bash-completion/completions/velorin-cli"
completed=$(bash -c 'source "$1"; COMP_WORDS=(velorin-cli se); COMP_CWORD=1; _velorin_cli
    echo "${COMPREPLY[*]}"; COMP_WORDS=(velorin-cli receive --code-f); COMP_CWORD=2; _velorin_cli
    echo "${COMPREPLY[*]}"' _ "$completion" 2>&1) || fail "bash completion: $completed"
[ "$completed" = $'session send\n--code-file' ] || fail "bash completion gave: $completed"

unit="$root/usr/lib/systemd/system/velorin-relay.service"
[ -f "$unit" ] || fail "no systemd unit"
# The unit's default dependencies are targets of the host's systemd.
cp -n /usr/lib/systemd/system/*.target "$root/usr/lib/systemd/system/" 2>/dev/null || true
verify=$(systemd-analyze verify --root="$root" velorin-relay.service 2>&1) || fail "unit: $verify"
[ -z "$verify" ] || fail "unit warnings: $verify"
grep -q '^User=velorin-relay$' "$unit" || fail "unit runs as another user"
# Keys reach the relay in its environment from a root-only file, never on its command line.
grep -qx 'EnvironmentFile=-/etc/velorin-relay/keys' "$unit" || fail "unit reads no keys file"
grep '^ExecStart=' "$unit" | grep -q -- '-key' && fail "unit puts a key on the command line"
grep -v '^#' "$root/etc/default/velorin-relay" | grep -q -- '-key' && fail "sample options hold a key"
relay_files=$(dpkg-deb -c "$(deb_of velorin-relay)")
grep -q '^-rw------- root/root .* ./etc/velorin-relay/keys$' <<<"$relay_files" ||
    fail "keys file is not root's alone"
relay_deb=$(deb_of velorin-relay)
dpkg-deb --ctrl-tarfile "$relay_deb" | tar -x -C "$work" ./conffiles ./postinst ./postrm
grep -qx '/etc/default/velorin-relay' "$work/conffiles" || fail "sample configuration is no conffile"
grep -qx '/etc/velorin-relay/keys' "$work/conffiles" || fail "keys file is no conffile"
for script in postinst postrm; do
    sh -n "$work/$script" || fail "$script does not parse"
done

# The maintainer scripts run for real, in a mount namespace of their own whose /var/lib is
# empty, with stand-ins for the tools that would change this machine's accounts: the user is made
# with its home folder already there (or adduser warns that it cannot reach it), and a purge
# removes the state.
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
    tools="$work/tools"
    mkdir -p "$tools"
    printf '#!/bin/sh
exit 2
' >"$tools/getent"
    printf '#!/bin/sh
[ -d /var/lib/velorin-relay ] && echo "adduser $*" >>"%s/adduser.log"
' "$work" >"$tools/adduser"
    printf '#!/bin/sh
exit 0
' >"$tools/chown"
    chmod +x "$tools"/*
    # shellcheck disable=SC2016  # expanded by the inner shell
    scripts=$(unshare --mount sh -c '
        mount -t tmpfs tmpfs /var/lib
        PATH="$1:$PATH" sh "$2/postinst" configure >"$2/postinst.out" 2>&1 || exit 1
        [ "$(stat -c %a /var/lib/velorin-relay)" = 700 ] || { echo "state folder mode"; exit 1; }
        echo secret >/var/lib/velorin-relay/token.secret
        sh "$2/postrm" remove && [ -e /var/lib/velorin-relay/token.secret ] ||
            { echo "remove took the state"; exit 1; }
        sh "$2/postrm" purge && [ ! -e /var/lib/velorin-relay ] ||
            { echo "purge left the state"; exit 1; }' _ "$tools" "$work" 2>&1) || fail "maintainer scripts: $scripts"
    grep -q -- '--system' "$work/adduser.log" 2>/dev/null ||
        fail "postinst made no system user with its home in place"
    [ ! -s "$work/postinst.out" ] || fail "postinst said: $(cat "$work/postinst.out")"
else
    echo "skipping the maintainer scripts: they run as root in a mount namespace of their own"
fi

# The installed relay starts with the shipped sample options (state folder moved to a temp one).
options=$(sed -n 's/^VELORIN_RELAY_OPTIONS="\(.*\)"$/\1/p' "$root/etc/default/velorin-relay")
[ -n "$options" ] || fail "sample configuration sets no options"
options=${options//\/var\/lib\/velorin-relay/$work/state}
options=${options//--port 8443/--port 0}
mkdir -m 700 "$work/state"
# shellcheck disable=SC2086  # the options are split into words, as systemd does
"$root/usr/bin/velorin-relay" $options --quiet >"$work/relay.out" 2>"$work/relay.err" &
relay_pid=$!
for _ in $(seq 100); do
    grep -q '"url"' "$work/relay.out" 2>/dev/null && break
    sleep 0.1
done
url=$(sed -n 's/^{"url": "\(.*\)"}$/\1/p' "$work/relay.out")
if [ -z "$url" ]; then
    fail "installed relay did not start: $(cat "$work/relay.err")"
else
    curl -fsS "$url/health" | grep -q '"ok": *true' || fail "installed relay's health check"
    [ -s "$work/state/token.secret" ] || fail "installed relay made no token secret"
    kill -TERM "$relay_pid"
    wait "$relay_pid" || fail "installed relay did not exit cleanly on SIGTERM"
fi
relay_pid=

code=$("$root/usr/bin/velorin-cli" code) || fail "installed velorin-cli does not run"
[[ $code == VL1-* ]] || fail "installed velorin-cli printed '$code'"

if [ "$failures" -ne 0 ]; then
    echo "$failures package checks failed" >&2
    exit 1
fi
echo "packages velorin-transfer, velorin-cli and velorin-relay check out"

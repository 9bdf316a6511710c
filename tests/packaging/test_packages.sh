#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages from a build folder, unpacks them into a temporary root and checks
# what a user and an operator would get: files, metadata, a valid desktop entry and systemd unit,
# and programs that start from their unpacked paths.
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

unit="$root/usr/lib/systemd/system/velorin-relay.service"
[ -f "$unit" ] || fail "no systemd unit"
# The unit's default dependencies are targets of the host's systemd.
cp -n /usr/lib/systemd/system/*.target "$root/usr/lib/systemd/system/" 2>/dev/null || true
verify=$(systemd-analyze verify --root="$root" velorin-relay.service 2>&1) || fail "unit: $verify"
[ -z "$verify" ] || fail "unit warnings: $verify"
grep -q '^User=velorin-relay$' "$unit" || fail "unit runs as another user"
relay_deb=$(deb_of velorin-relay)
dpkg-deb --ctrl-tarfile "$relay_deb" | tar -x -C "$work" ./conffiles ./postinst
grep -qx '/etc/default/velorin-relay' "$work/conffiles" || fail "sample configuration is no conffile"
sh -n "$work/postinst" || fail "postinst does not parse"
grep -q 'adduser --system' "$work/postinst" || fail "postinst makes no dedicated user"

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

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs every Debian package the project builds, tests and runs with. Does nothing when all
# are present; works as root or through sudo.
set -euo pipefail

packages=(
    build-essential cmake ninja-build ccache pkg-config
    libssl-dev openssl libcurl4-openssl-dev curl nlohmann-json3-dev
    qt6-base-dev qt6-base-dev-tools libgl-dev
    libsecret-1-dev dbus dbus-x11 gnome-keyring libsecret-tools
    libcpp-httplib-dev libboost1.81-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    clang-14 libclang-rt-14-dev
    g++-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix wine wine64
    xvfb xauth fonts-dejavu-core
    time strace
    desktop-file-utils file systemd dpkg-dev
    xdg-utils
    libsqlite3-dev libhiredis-dev redis-server haproxy prometheus
    iproute2 iputils-ping nftables vde-switch vde-wirefilter iperf3
)

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
    [ "$status" = "installed" ] || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
    as_root=(sudo)
fi
echo "install-deps: installing ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

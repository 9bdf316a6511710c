#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds, starts a local relay + API service on loopback with a fresh
# self-signed certificate, and opens two client windows with separate profiles ("Alice" and
# "Bob"), so one person can create an invite in one window, paste it into the other and try
# everything. The relay, the API service and both profiles live until Ctrl+C, so a closed window
# can be opened again (a key in this terminal, or the printed command) and reconnect through its
# saved contact. Without a display it runs the same pairing with two command-line clients instead.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

scripts/install-deps.sh
cmake --preset default >/dev/null
targets=(velorin-relay velorin-cli)
have_display=0
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    have_display=1
    targets+=(velorin-transfer)
fi
cmake --build --preset default --target "${targets[@]}"
bin="$repo/build/default"

state=$(mktemp -d "${TMPDIR:-/tmp}/velorin-demo.XXXXXX")
relay_pid=""
bus_pid=""
declare -A window_pids=()
cleanup() {
    for pid in "${window_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null || true
    [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
    rm -rf "$state"
}
trap cleanup EXIT
trap 'echo; echo "Stopping the demo."; exit 130' INT TERM

# A certificate for this run only; the clients trust it through VELORIN_CA_FILE and keep
# verification on.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$state/relay-key.pem" -out "$state/relay-cert.pem" 2>/dev/null
export VELORIN_CA_FILE="$state/relay-cert.pem"

mkdir -p "$state/updates"
"$bin/relay/velorin-relay" --host 127.0.0.1 --port 0 \
    --tls-cert "$state/relay-cert.pem" --tls-key "$state/relay-key.pem" \
    --api --token-secret-file "$state/token-secret" --updates-dir "$state/updates" \
    >"$state/relay-url" 2>"$state/relay.log" &
relay_pid=$!
for _ in $(seq 100); do
    [ -s "$state/relay-url" ] && break
    sleep 0.1
done
url=$(sed -n 's/^{"url": "\(.*\)"}$/\1/p' "$state/relay-url")
[ -n "$url" ] || { cat "$state/relay.log" >&2; echo "run: the relay did not start" >&2; exit 1; }
echo "Relay and API service: $url (log: $state/relay.log)"
# The windows look for updates here: an API service field, which an invite may set, never
# decides where updates come from.
export VELORIN_UPDATE_URL="$url"

if [ "$have_display" = 1 ]; then
    # Without a session bus the windows' first D-Bus call would start one of its own
    # (dbus-launch), which outlives the demo; this one ends with it.
    if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-daemon >/dev/null; then
        dbus-daemon --session --nofork --print-address=3 3>"$state/bus-address" &
        bus_pid=$!
        for _ in $(seq 50); do
            [ -s "$state/bus-address" ] && break
            sleep 0.1
        done
        DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$state/bus-address")
        export DBUS_SESSION_BUS_ADDRESS
    fi
    for name in Alice Bob; do
        profile="$state/$name"
        mkdir -p "$profile/VelorinTransfer" "$profile/Downloads"
        printf '{\n  "api_url": "%s",\n  "auto_download": true,\n  "contacts": [],\n  "display_name": "%s",\n  "relay_url": "%s",\n  "save_dir": "%s"\n}' \
            "$url" "$name" "$url" "$profile/Downloads" >"$profile/VelorinTransfer/config.json"
    done
    # One command opens a profile's window, from this script or from another terminal. Contact
    # secrets are protected with a key file in the profile, so no keyring is asked.
    cat >"$state/open-window" <<EOF
#!/usr/bin/env bash
# Opens the window of one demo profile: open-window Alice|Bob
profile="$state/\${1:?Alice or Bob}"
[ -d "\$profile" ] || { echo "open-window: no profile \$1" >&2; exit 1; }
VELORIN_CA_FILE="$VELORIN_CA_FILE" VELORIN_UPDATE_URL="$url" APPDATA="\$profile" \\
    LOCALAPPDATA="\$profile/local" XDG_CONFIG_HOME="\$profile/config" \\
    DBUS_SESSION_BUS_ADDRESS="${DBUS_SESSION_BUS_ADDRESS:-}" \\
    VELORIN_SECRET_BACKEND=file VELORIN_SECRET_KEY_DIR="\$profile/keys" \\
    exec "$bin/client_gui/velorin-transfer"
EOF
    chmod +x "$state/open-window"
    open_window() {
        local pid=${window_pids[$1]:-}
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
            echo "$1's window is open already."
            return
        fi
        "$state/open-window" "$1" &
        window_pids[$1]=$!
    }
    open_window Alice
    open_window Bob
    echo "Two windows are open: press Create in one, paste the invite into the other, then Connect in both."
    echo "Closed a window? Open it again with: $state/open-window Alice (or Bob)"
    if [ -t 0 ]; then
        echo "Or press a (Alice) or b (Bob) here. Ctrl+C or q ends the demo and removes its files."
        while true; do
            key=""
            read -rsn1 key || sleep 1
            case "$key" in
            a | A) open_window Alice ;;
            b | B) open_window Bob ;;
            q | Q) break ;;
            esac
        done
    else
        echo "Ctrl+C ends the demo and removes its files."
        wait "$relay_pid"
    fi
    exit 0
fi

echo "No display: pairing two command-line clients through the local relay instead."
# The invite is a secret: it goes through the environment, never onto a command line.
VELORIN_INVITE=$("$bin/cli/velorin-cli" invite --api "$url" --relay "$url")
export VELORIN_INVITE
printf 'Velorin Transfer demo file\n' >"$state/hello.txt"
mkdir -p "$state/inbox"
"$bin/cli/velorin-cli" session --name Alice --chat "Hello from Alice" \
    --send "$state/hello.txt" --until-chats 1 --until-sent 1 --timeout 60 | sed 's/^/[Alice] /' &
alice=$!
"$bin/cli/velorin-cli" session --name Bob --chat "Hello from Bob" \
    --receive-dir "$state/inbox" --until-chats 1 --until-files 1 --timeout 60 | sed 's/^/[Bob]   /'
wait "$alice"
echo "Bob received: $(cat "$state/inbox/hello.txt")"

#!/usr/bin/env bash
# make demo: tallyvox against the simulated DXtrade server, with nothing of the user's own
# desktop at stake. Everything runs in a throwaway HOME with its own D-Bus session and an
# unlocked keyring of its own; the server listens on loopback with a certificate from a
# throwaway CA. The window goes to the user's DISPLAY (a virtual X server when there is none).
# Closing the window or Ctrl-C stops every process started here and removes the folder.
#
#   demo.sh [BUILD_DIR]
set -euo pipefail

build=${1:-build}
gui="$build/gui/tallyvox-gui"
sim="$build/sim/dxtrade/dxtrade-sim"
for program in "$gui" "$sim"; do
  if [ ! -x "$program" ]; then
    echo "demo: $program is missing; run 'make build' first" >&2
    exit 1
  fi
done
gui=$(realpath "$gui")
sim=$(realpath "$sim")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tallyvox-demo.XXXXXX")
pids=()
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Polls a command for up to $1 tenths of a second.
wait_until() {
  local tenths=$1
  shift
  for ((n = 0; n < tenths; n++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

fail() {
  echo "demo: $1" >&2
  [ -n "${2:-}" ] && [ -f "$2" ] && sed 's/^/  | /' "$2" >&2
  exit 1
}

mkdir -m 700 "$scratch/home" "$scratch/run" "$scratch/ca"
# The user's X server still needs the user's X authority once HOME points elsewhere.
if [ -n "${DISPLAY:-}" ] && [ -z "${XAUTHORITY:-}" ] && [ -f "$HOME/.Xauthority" ]; then
  export XAUTHORITY="$HOME/.Xauthority"
fi
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK XDG_CONFIG_HOME XDG_DATA_HOME \
      XDG_CACHE_HOME WAYLAND_DISPLAY TALLYVOX_DEBUG

# A display: the user's, or a virtual one.
if [ -z "${DISPLAY:-}" ]; then
  exec 4>"$scratch/display"
  Xvfb -displayfd 4 -screen 0 1280x1024x24 -nolisten tcp -noreset >"$scratch/xvfb.log" 2>&1 &
  pids+=($!)
  wait_until 200 grep -q '[0-9]' "$scratch/display" || fail "the virtual X server did not start" "$scratch/xvfb.log"
  export DISPLAY=":$(head -n1 "$scratch/display")"
  exec 4>&-
  echo "demo: no DISPLAY, so the window opens on a virtual X server at $DISPLAY (not visible;"
  echo "      look at it with: DISPLAY=$DISPLAY import -window root shot.png)"
fi

# A session bus and a keyring of our own, unlocked with a random password.
dbus-daemon --session --nofork --print-address=1 >"$scratch/bus" 2>"$scratch/bus.log" &
pids+=($!)
wait_until 100 grep -q '^unix:' "$scratch/bus" || fail "no D-Bus session bus" "$scratch/bus.log"
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$scratch/bus")
openssl rand -hex 16 | tr -d '\n' |
  gnome-keyring-daemon --unlock --components=secrets --foreground >"$scratch/keyring.log" 2>&1 &
pids+=($!)
secrets_on_bus() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ListNames | grep -q '"org.freedesktop.secrets"'
}
wait_until 100 secrets_on_bus || fail "the keyring did not start" "$scratch/keyring.log"

# A throwaway CA and a certificate for 127.0.0.1; both HTTPS and the stream trust only this CA.
(
  cd "$scratch/ca"
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=tallyvox demo CA" \
    -keyout ca.key -out ca.pem >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout server.key -out server.csr >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 \
    -extfile server.ext -out server.pem >/dev/null 2>&1
) || fail "could not make the demo certificates"
export SSL_CERT_FILE="$scratch/ca/ca.pem"

# The simulated server with a demo login; the password exists only for this run.
user=demo
password=$(openssl rand -hex 12)
DXTRADE_SIM_PASSWORD=$password "$sim" --user "$user" --cert "$scratch/ca/server.pem" --key "$scratch/ca/server.key" \
  </dev/null >"$scratch/sim.out" 2>"$scratch/sim.log" &
pids+=($!)
wait_until 100 grep -q '^listening ' "$scratch/sim.out" || fail "the DXtrade simulator did not start" "$scratch/sim.log"
address=$(sed -n 's/^listening //p' "$scratch/sim.out" | head -n1)

store_secret() {
  printf '%s' "$2" | secret-tool store --label="tallyvox $1" service tallyvox username "$1" target default \
    application tallyvox
}
store_secret username "$user" || fail "could not store the demo login in the keyring" "$scratch/keyring.log"
store_secret password "$password" || fail "could not store the demo login in the keyring" "$scratch/keyring.log"

mkdir -p "$HOME/.config/tallyvox"
cat >"$HOME/.config/tallyvox/config.toml" <<TOML
[broker]
broker_type = "dxtrade"
base_url = "https://$address"

[account]
allow_live = false
TOML

cat <<TEXT

tallyvox demo
  A simulated DXtrade server runs on https://$address with a paper account (and a live one,
  which the program refuses). This run has its own HOME and keyring; yours are not touched.
  Press  c  to connect and  ?  for the hotkeys; then  b  and a symbol (AAPL, MSFT, TSLA...)
  to trade from the order bar.
  Close the window or press Ctrl-C here to stop; everything started here is removed.

TEXT

"$gui" &
pids+=($!)
gui_pid=$!
set +e
wait "$gui_pid"
status=$?
set -e
# The window was closed: a normal end.
[ "$status" -eq 0 ] || echo "demo: tallyvox-gui ended with status $status" >&2

#!/usr/bin/env bash
# Runs a command inside a throwaway desktop session of its own, apart from any keyring or bus
# on this machine: HOME and XDG_RUNTIME_DIR point into a fresh temporary folder that is removed
# afterwards, together with every daemon started here.
#
#   with-keyring.sh [MODE] command [args...]
#
# MODE (the command sees it as TALLYVOX_KEYRING_SESSION):
#   --keyring             (default) a private session bus with gnome-keyring's Secret Service,
#                         its login keyring created and unlocked with a random password
#   --no-secret-service   a private session bus on which nothing provides the Secret Service
#   --no-bus              no session bus at all, and no display to start one on
set -euo pipefail

mode=keyring
case "${1:-}" in
    --keyring) mode=keyring; shift ;;
    --no-secret-service) mode=no-secret-service; shift ;;
    --no-bus) mode=no-bus; shift ;;
    --*) echo "with-keyring.sh: unknown mode $1" >&2; exit 2 ;;
esac
if [ $# -eq 0 ]; then
    echo "usage: with-keyring.sh [--keyring|--no-secret-service|--no-bus] command [args...]" >&2
    exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tallyvox-keyring.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/home" "$scratch/runtime"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" TALLYVOX_KEYRING_SESSION="$mode"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK \
      XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME

# Inside the session: start what the mode asks for, run the command, then stop every daemon
# that owns a name on this bus (the bus itself ends with dbus-run-session).
inner='
set -u
mode=$1; shift
daemon_pid() {
    dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
        awk "{print \$2}"
}
if [ "$mode" = keyring ]; then
    head -c 24 /dev/urandom | base64 | tr -d "\n" |
        gnome-keyring-daemon --unlock --components=secrets >/dev/null
fi
status=0
"$@" || status=$?
pid=$(daemon_pid)
if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
exit $status
'

case "$mode" in
    no-bus)
        "$@"
        ;;
    no-secret-service)
        # A session bus without service activation: nothing can start a Secret Service.
        cat > "$scratch/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$scratch/runtime</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
        dbus-run-session --config-file="$scratch/bus.conf" -- bash -c "$inner" with-keyring "$mode" "$@"
        ;;
    *)
        dbus-run-session -- bash -c "$inner" with-keyring "$mode" "$@"
        ;;
esac

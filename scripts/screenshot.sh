#!/usr/bin/env bash
# screenshot.sh [BUILD_DIR] [OUT]: the screenshot the AppStream metadata announces, taken from
# the real window of `make demo` (its own virtual X server, keyring and simulated DXtrade
# server) once it has connected to the paper account. OUT defaults to data/screenshots/main.png;
# its size must stay the one named in data/com.lanternix.tallyvox.metainfo.xml.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=${2:-data/screenshots/main.png}

log=$(mktemp "${TMPDIR:-/tmp}/tallyvox-screenshot.XXXXXX")
env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS TALLYVOX_PAGE_CONSOLE=1 bash scripts/demo.sh "$build" >"$log" 2>&1 &
demo=$!
trap 'kill -TERM "$demo" 2>/dev/null || true; wait "$demo" 2>/dev/null || true; rm -f "$log"' EXIT

# Polls until the demo's output, from line $3 on, has a line matching $2 (an extended regular
# expression).
wait_for() {
  local what=$1 pattern=$2 from=${3:-1}
  for ((n = 0; n < 3000; n++)); do
    FROM=$from PATTERN=$pattern awk 'NR >= ENVIRON["FROM"] && $0 ~ ENVIRON["PATTERN"] { found = 1 }
      END { exit !found }' "$log" && return 0
    kill -0 "$demo" 2>/dev/null || break
    sleep 0.1
  done
  echo "screenshot: no $what" >&2
  cat "$log" >&2
  exit 1
}

wait_for "virtual display" 'virtual X server at :[0-9]+'
export DISPLAY=$(grep -oE 'virtual X server at :[0-9]+' "$log" | head -n1 | sed 's/.* at //')
wait_for "page" '\[probe\] at splash=hidden'
window=$(xdotool search --name '^tallyvox v' | head -n1)
xdotool windowfocus --sync "$window" key --delay 50 c
wait_for "connection" '\[probe\] text #account-desc=.*Paper'
# The account's positions and orders come with the states that follow the connection.
connected=$(wc -l <"$log")
wait_for "drawing of the account" '\[probe\] drawn seq=' "$connected"
wait_for "position" '\[probe\] text #pos-count=[1-9]'
mkdir -p "$(dirname "$out")"
# A small palette keeps the file small; the window is flat colours and text.
import -window "$window" -colors 64 -define png:compression-level=9 -strip "$out"
identify -format '%f: %wx%h, %b\n' "$out"

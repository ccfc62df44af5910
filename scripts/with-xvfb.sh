#!/usr/bin/env bash
# with-xvfb.sh CMD...: runs CMD with DISPLAY set to a private Xvfb server on a free display,
# and stops that server afterwards.
set -euo pipefail

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
exec 3<>"$dir/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset >"$dir/xvfb.log" 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; rm -rf "$dir"' EXIT

# Xvfb writes the display number once it accepts connections.
display=""
for _ in $(seq 1 100); do
  display=$(head -n1 "$dir/display" 2>/dev/null || true)
  [ -n "$display" ] && break
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then
    cat "$dir/xvfb.log" >&2
    echo "with-xvfb: Xvfb did not start" >&2
    exit 1
  fi
  sleep 0.1
done
if [ -z "$display" ]; then
  echo "with-xvfb: Xvfb did not report a display" >&2
  exit 1
fi
export DISPLAY=":$display"
"$@"

#!/usr/bin/env bash
# runs_unpacked.sh DEB BUILD_LABEL: the program the desktop entry's Exec line names is the
# installed one, and started from the unpacked package (on DISPLAY, with this session's HOME)
# it opens the window and loads its page, with the page channel's module found where the package
# put it.
set -euo pipefail
source "$(dirname "$0")/unpack.sh"
label=$2
entry=$root/usr/share/applications/com.lanternix.tallyvox.desktop

# The first word of Exec, as a launcher would run it: an absolute path, or a name on PATH.
exec_line=$(sed -n 's/^Exec=//p' "$entry")
read -r program _ <<<"$exec_line"
case "$program" in
  /*) program=$root$program ;;
  *) program=$(PATH="$root/usr/bin" command -v "$program" || true) ;;
esac
if [ "$program" != "$root/usr/bin/tallyvox-gui" ] || [ ! -x "$program" ]; then
  echo "Exec=$exec_line does not name the installed /usr/bin/tallyvox-gui" >&2
  exit 1
fi

log=$root/program.log
TALLYVOX_PAGE_CONSOLE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 NO_AT_BRIDGE=1 \
  XDG_DATA_DIRS="$root/usr/share:/usr/share" "$program" >"$log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$root"' EXIT

# The page's inline script shows the build label once the page is loaded and the program answered it.
loaded="[probe] version-badge=v$label"
deadline=$((SECONDS + 90))
until grep -qF "$loaded" "$log"; do
  if ! kill -0 "$pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
    echo "the page did not load (waiting for: $loaded)" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.2
done
grep -F "[shell] page load finished" "$log" || true
# The page asked for the version through the installed module.
if ! grep -qF "[shell] the page channel carries the page's messages" "$log"; then
  echo "the page channel's module was not used: lib/tallyvox/web-process beside usr/bin is missing it" >&2
  cat "$log" >&2
  exit 1
fi

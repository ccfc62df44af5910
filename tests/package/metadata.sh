#!/usr/bin/env bash
# metadata.sh DEB SCREENSHOT: the desktop entry and the AppStream metadata the package installs
# pass their validators (without network), and the screenshot they announce is the committed one.
set -euo pipefail
source "$(dirname "$0")/unpack.sh"
screenshot=$2
id=com.lanternix.tallyvox
entry=$root/usr/share/applications/$id.desktop
metainfo=$root/usr/share/metainfo/$id.metainfo.xml

desktop-file-validate "$entry"
grep -qx 'Categories=Finance;Office;' "$entry" || { echo "categories are not Finance;Office;" >&2; exit 1; }
# Pedantic issues (a missing <releases>, among others) pass the validator's exit status; software
# centres still show them, so none is allowed.
report=$(appstreamcli validate --no-net --pedantic --explain "$metainfo")
echo "$report"
if grep -qE '^[EWIP]: ' <<<"$report"; then
  echo "the AppStream metadata has issues" >&2
  exit 1
fi

for size in 32x32 128x128 256x256; do
  icon=$root/usr/share/icons/hicolor/$size/apps/$id.png
  [ "$(identify -format '%wx%h' "$icon")" = "$size" ] || { echo "$icon is not $size" >&2; exit 1; }
done
test -f "$root/usr/share/icons/hicolor/scalable/apps/$id.svg"

announced=$(sed -n 's/.*<image type="source" width="\([0-9]*\)" height="\([0-9]*\)">.*/\1x\2/p' "$metainfo")
actual=$(identify -format '%wx%h' "$screenshot")
if [ "$announced" != "$actual" ]; then
  echo "the metadata announces a ${announced} screenshot, $screenshot is ${actual}" >&2
  exit 1
fi

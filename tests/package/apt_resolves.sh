#!/usr/bin/env bash
# apt_resolves.sh DEB: apt can install the package on this machine: every Depends resolves.
set -euo pipefail
deb=$(realpath "$1")
out=$(apt-get install --simulate --no-install-recommends "$deb" 2>&1) || { echo "$out" >&2; exit 1; }
echo "$out"
# Installed already (same version): its Depends were resolved when it was installed.
grep -q -e '^Inst tallyvox ' -e '^tallyvox is already the newest version' <<<"$out" ||
  { echo "apt would not install tallyvox" >&2; exit 1; }

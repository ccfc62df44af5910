#!/usr/bin/env bash
# Installs what tallyvox needs on a Debian 12 machine: the Debian packages listed in
# scripts/deps/*.apt (only those missing) and the npm packages of the committed lockfile.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=$(cat scripts/deps/*.apt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for p in $packages; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done

# Node.js and npm may come from elsewhere than Debian (a nodejs build that carries its own npm):
# ask Debian for them only when the commands are missing.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "[deps] installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # The downloaded package files are no longer needed; on a small disk they crowd out the build.
  $sudo apt-get clean
fi

# npm packages: reinstall only when the lockfile changed since the last install.
stamp=node_modules/.tallyvox-lock
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  echo "[deps] npm ci"
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
  cp package-lock.json "$stamp"
fi

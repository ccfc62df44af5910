#!/usr/bin/env bash
# lintian.sh DEB: lintian finds nothing in the package that is not overridden (with its reason)
# in the overrides file the package carries.
set -euo pipefail
deb=$1
lintian --fail-on error,warning,info --display-info --no-tag-display-limit "$deb"

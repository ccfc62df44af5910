# Sourced by the package checks: unpack.sh DEB unpacks the package's files into $root, a
# throwaway folder removed when the check ends.
deb=$1
if [ ! -f "$deb" ]; then
  echo "no package at $deb" >&2
  exit 1
fi
root=$(mktemp -d "${TMPDIR:-/tmp}/tallyvox-package.XXXXXX")
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"

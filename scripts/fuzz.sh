#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address sanitizer) and runs each for a short, fixed
# time on a scratch copy of its seeds: the tests/fixtures/ folders named in the target's `seeds`
# file, one a line. A crash fails the run.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-20}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLYVOX_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=address -fno-omit-frame-pointer" >/dev/null
cmake --build "$build" -j "$(nproc)"
status=0
for dir in tests/fuzz/*/; do
  name=$(basename "$dir")
  exe="$build/tests/fuzz/$name/fuzz_$name"
  [ -x "$exe" ] || continue
  work=$(mktemp -d)
  if [ -f "$dir/seeds" ]; then
    while read -r fixtures; do
      if [ -n "$fixtures" ]; then cp -r "tests/fixtures/$fixtures/." "$work/"; fi
    done <"$dir/seeds"
  fi
  echo "[fuzz] $name for ${seconds}s"
  if ! "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 "$work" >"$work.log" 2>&1; then
    tail -n 40 "$work.log"
    echo "[fuzz] $name FAILED"
    status=1
  fi
  rm -rf "$work" "$work.log"
done
[ $status -eq 0 ] && echo "[fuzz] all targets ran clean"
exit $status

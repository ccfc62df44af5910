#!/usr/bin/env bash
# Runs every benchmark program the build produced (build/bench/**/bench_*) and prints its figures,
# then the page's own (bench/page/*.bench.mjs, headless Chromium) and the end-to-end benchmarks
# (bench/e2e/*.bench.mjs), which drive the real window in a private X server against the
# simulated broker. No display is needed: the end-to-end benchmarks start their own X server.
#
# Every program's figures are followed by the machine's 1-minute load average at the start and
# the end of its run: on a busy machine the figures mean little.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
# Nothing may reach the caller's own desktop.
unset DISPLAY WAYLAND_DISPLAY

load1() { cut -d' ' -f1 /proc/loadavg; }

# name, then the command: its output, then the load it ran under.
run_with_load() {
  local name=$1 before status=0
  shift
  echo "== $name"
  before=$(load1)
  "$@" || status=$?
  echo "   ($name: load average $before at start, $(load1) at end, $(nproc) cores)"
  return $status
}

found=0
while IFS= read -r exe; do
  found=1
  run_with_load "$(basename "$exe")" "$exe" --benchmark_counters_tabular=true
done < <(find "$build/bench" -type f -name 'bench_*' -perm -u+x | sort)
[ $found -eq 1 ] || echo "no benchmarks were built"

# The page alone in headless Chromium, then the whole program.
for script in "$root"/bench/page/*.bench.mjs "$root"/bench/e2e/*.bench.mjs; do
  [ -e "$script" ] || continue
  name=$(basename "$script" .bench.mjs)
  # A failed end-to-end run prints why and leaves the other figures standing.
  run_with_load "$name" node "$script" "$build" || echo "($name did not finish)"
done

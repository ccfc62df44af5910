#!/usr/bin/env bash
# Runs every benchmark program the build produced (build/bench/**/bench_*) and prints its figures,
# then the page's own (bench/page/*.bench.mjs, headless Chromium) and the end-to-end benchmarks
# (bench/e2e/*.bench.mjs), which drive the real window in a private X server against the
# simulated broker.
set -euo pipefail
build=${1:-build}
found=0
while IFS= read -r exe; do
  found=1
  echo "== $(basename "$exe")"
  "$exe" --benchmark_counters_tabular=true
done < <(find "$build/bench" -type f -name 'bench_*' -perm -u+x | sort)
[ $found -eq 1 ] || echo "no benchmarks were built"

root=$(cd "$(dirname "$0")/.." && pwd)
# The page alone in headless Chromium, then the whole program.
for script in "$root"/bench/page/*.bench.mjs "$root"/bench/e2e/*.bench.mjs; do
  [ -e "$script" ] || continue
  echo "== $(basename "$script" .bench.mjs)"
  # A failed end-to-end run prints why and leaves the other figures standing.
  node "$script" "$build" || echo "($(basename "$script") did not finish)"
done

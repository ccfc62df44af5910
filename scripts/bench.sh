#!/usr/bin/env bash
# Runs every benchmark program the build produced (build/bench/**/bench_*) and prints its figures.
set -euo pipefail
build=${1:-build}
found=0
while IFS= read -r exe; do
  found=1
  echo "== $(basename "$exe")"
  "$exe" --benchmark_counters_tabular=true
done < <(find "$build/bench" -type f -name 'bench_*' -perm -u+x | sort)
[ $found -eq 1 ] || echo "no benchmarks were built"

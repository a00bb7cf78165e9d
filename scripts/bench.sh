#!/usr/bin/env bash
# Builds and runs the benchmarks: scripts/bench.sh [component ...]
# Each comparison an issue names is printed as one line "ratio NAME VALUE", each single figure
# (a frame's milliseconds, a rate) as one line "figure NAME VALUE".
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON >/dev/null
cmake --build build-bench -j "$(scripts/build-jobs.sh)"

components=("$@")
if [[ ${#components[@]} -eq 0 ]]; then
  mapfile -t components < <(find build-bench -name 'quorvel-*-bench' -type f -executable |
    sed -E 's#.*/quorvel-(.*)-bench#\1#' | sort)
fi
for component in "${components[@]}"; do
  bench=$(find build-bench -name "quorvel-${component}-bench" -type f -executable | head -n 1)
  if [[ -z "$bench" ]]; then
    echo "no benchmarks for ${component}" >&2
    continue
  fi
  echo "== ${component}"
  "$bench" --benchmark_counters_tabular=true
done

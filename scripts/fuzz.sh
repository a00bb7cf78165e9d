#!/usr/bin/env bash
# Runs one fuzz target under AddressSanitizer: scripts/fuzz.sh TARGET [SECONDS]
# TARGET is a fuzz target's name, such as quorvel-proto-frame_fuzz; without one, lists them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DQUORVEL_SANITIZE=ON -DQUORVEL_FUZZ=ON -DQUORVEL_BENCH=OFF >/dev/null

if [[ $# -eq 0 ]]; then
  cmake --build "$build" --target help | sed -n 's/^\(quorvel-.*_fuzz\):.*/\1/p'
  exit 0
fi
target=$1
seconds=${2:-60}
cmake --build "$build" --target "$target" -j "$(scripts/build-jobs.sh)"
binary=$(find "$build" -name "$target" -type f -executable | head -n 1)
corpus="$build/corpus/$target"
mkdir -p "$corpus"
"$binary" -max_total_time="$seconds" -print_final_stats=1 "$corpus"

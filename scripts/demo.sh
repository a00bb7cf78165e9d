#!/usr/bin/env bash
# The system's main job, as far as it exists: builds, then shows what the programs do.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(scripts/build-jobs.sh)"

for program in quorvel quorveld quorvel_control quorvel_network quorvel_net quorvel_relay; do
  binary=$(find build -name "$program" -type f -executable | head -n 1)
  if [[ -z "$binary" ]]; then
    echo "demo: the build made no program named $program (looked in build/)" >&2
    exit 1
  fi
  echo "== $program --help"
  "$binary" --help
  echo
done

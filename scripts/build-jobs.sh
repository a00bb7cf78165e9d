#!/usr/bin/env bash
# Prints how many compilers may run at once on this machine: one per core, but no more than the
# available memory holds at about 1.5 GiB each (what the heaviest files take), and at least one.
set -euo pipefail
cores=$(nproc)
available_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
per_compiler_kib=$((3 * 1024 * 1024 / 2))
jobs=$((available_kib / per_compiler_kib))
if ((jobs > cores)); then
  jobs=$cores
fi
if ((jobs < 1)); then
  jobs=1
fi
echo "$jobs"

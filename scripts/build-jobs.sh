#!/usr/bin/env bash
# Prints how many compilers may run at once on this machine: one per core, but no more than the
# available memory holds at 3 GiB each, and at least one. The heaviest files took up to 2.3 GiB
# with full debug information, as did linking a test program, and a compiler's memory varies from
# run to run: 8 such jobs on 24 GiB were killed out of memory.
set -euo pipefail
cores=$(nproc)
available_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
per_compiler_kib=$((3 * 1024 * 1024))
jobs=$((available_kib / per_compiler_kib))
if ((jobs > cores)); then
  jobs=$cores
fi
if ((jobs < 1)); then
  jobs=1
fi
echo "$jobs"

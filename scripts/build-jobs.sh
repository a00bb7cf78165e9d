#!/usr/bin/env bash
# Prints how many compilers may run at once on this machine: one per core, but no more than the
# available memory holds at the given MiB per compiler, and at least one.
#   scripts/build-jobs.sh        3 GiB each. The heaviest files took up to 2.3 GiB with full debug
#                                information, as did linking a test program, and a compiler's
#                                memory varies from run to run: 8 such jobs on 24 GiB were killed
#                                out of memory.
#   scripts/build-jobs.sh 2560   the sanitizer build's figure: its build from nothing, replayed on
#                                3 to 8 jobs with the peak memory measured of every step (the
#                                end-to-end batches and the links two at a time each), never took
#                                more than 2.4 GiB per job at once, 17.1 GiB on 8 jobs.
set -euo pipefail
cores=$(nproc)
available_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
per_compiler_kib=$((${1:-3072} * 1024))
jobs=$((available_kib / per_compiler_kib))
if ((jobs > cores)); then
  jobs=$cores
fi
if ((jobs < 1)); then
  jobs=1
fi
echo "$jobs"

#!/usr/bin/env bash
# Prints how many compilers may run at once on this machine: one per core, but no more than the
# available memory holds at 2.5 GiB each, and at least one. Both builds from nothing were measured
# step by step: the heaviest compiles are the end-to-end batches (2.7 GiB with g++, 3.2 GiB with
# clang and the sanitizers; two at a time), then g++'s heaviest library batch (2.4 GiB), the
# sanitizer build's test batches at -O0 (up to 2.7 GiB) and a test program's link (2.3 GiB; two
# at a time). Replayed in ninja's order on 3 to 8 jobs, every step's duration varied by up to
# 30 %, the steps running at once never took more than 2.4 GiB per job: 17.1 GiB on 8 jobs in the
# sanitizer build, 12.9 GiB in the plain one.
set -euo pipefail
cores=$(nproc)
available_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
per_compiler_kib=$((2560 * 1024))
jobs=$((available_kib / per_compiler_kib))
if ((jobs > cores)); then
  jobs=$cores
fi
if ((jobs < 1)); then
  jobs=1
fi
echo "$jobs"

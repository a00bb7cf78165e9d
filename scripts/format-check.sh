#!/usr/bin/env bash
# Checks that every tracked C++ source is formatted as .clang-format says; lists the lines that
# differ and fails when any does. `clang-format-19 -i FILE` formats a file in place. The files are
# checked in groups, one clang-format per core.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.h' '*.cpp' | xargs -0 -n 64 -P "$(nproc)" clang-format-19 --dry-run --Werror

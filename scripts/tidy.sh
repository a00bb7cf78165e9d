#!/usr/bin/env bash
# Runs clang-tidy-19 with the repository's .clang-tidy on C++ files, for people (CI does not):
#   scripts/tidy.sh                  the .h/.cpp files changed against main, committed or not
#   scripts/tidy.sh --base REF       ... changed against REF instead
#   scripts/tidy.sh FILE ...         the files given
# Reads the compile commands of build/ (configure it first: scripts/test.sh does); headers get
# the flags of a source beside them.
set -euo pipefail
cd "$(dirname "$0")/.."

base=main
if [[ "${1:-}" == "--base" ]]; then
  base=${2:?--base needs a git revision}
  shift 2
fi

if [[ ! -f build/compile_commands.json ]]; then
  echo "tidy: build/compile_commands.json is missing; configure build/ first" \
    "(cmake -S . -B build -G Ninja)" >&2
  exit 1
fi

files=("$@")
if [[ ${#files[@]} -eq 0 ]]; then
  merge_base=$(git merge-base "$base" HEAD)
  # Changed since the branch left $base, staged or not, and new files git does not track yet.
  mapfile -t files < <({
    git diff --name-only --diff-filter=d "$merge_base" -- '*.h' '*.cpp'
    git ls-files --others --exclude-standard -- '*.h' '*.cpp'
  } | sort -u)
fi
if [[ ${#files[@]} -eq 0 ]]; then
  echo "tidy: no changed C++ files against $base" >&2
  exit 0
fi

printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$(scripts/build-jobs.sh)" clang-tidy-19 -p build --quiet

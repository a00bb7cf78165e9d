#!/usr/bin/env bash
# The one test command: installs what is missing, configures, builds and runs every test.
#   scripts/test.sh              g++ build in build/
#   scripts/test.sh --sanitize   clang 19 with AddressSanitizer, UndefinedBehaviorSanitizer
#                                and the fuzz targets' smoke runs, in build-sanitize/
#   --build-only                 configures and builds, runs no test
#   --tests-only                 runs the tests of the build configured and built before
# Further arguments go to ctest (for example -L proto).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=plain
steps=all
while (($#)); do
  case $1 in
    --sanitize) mode=sanitize ;;
    --build-only) steps=build ;;
    --tests-only) steps=tests ;;
    *) break ;;
  esac
  shift
done

if [[ $steps != tests ]]; then
  scripts/install-deps.sh
fi

# As many compilers as cores and memory allow (scripts/build-jobs.sh). Line tables are all the
# debug information the tests' stack traces need; they take less compiler and linker memory than
# full debug information. Sources are compiled in batches of sixteen (a unity build,
# CMakeLists.txt): the headers and the templates they instantiate are compiled once per batch
# instead of once per file, which makes a build from nothing about three times faster; the
# third-party headers that nearly every batch includes are precompiled once per build
# (cmake/Quorvel.cmake). The sanitizer build optimises at -O1, as its runtime's checks want,
# which also compiles faster. The code that only tests run is optimised less
# (QUORVEL_TEST_OPTIMIZATION): the libraries and programs under test keep their optimisation and
# every check, and the test code compiles in a third (clang with the sanitizers at -O0) or two
# thirds (g++ at -O1) of the time; g++ at -O0 would emit more code and take longer than at -O1.
jobs=${QUORVEL_BUILD_JOBS:-$(scripts/build-jobs.sh)}
if [[ $mode == sanitize ]]; then
  build=build-sanitize
  configure=(cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
    -DQUORVEL_SANITIZE=ON -DQUORVEL_FUZZ=ON -DQUORVEL_BENCH=OFF -DQUORVEL_TEST_OPTIMIZATION=-O0
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  # The leak check leaves out what outside libraries keep for themselves (the file says which).
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/leak-suppressions.txt:print_suppressions=0}
  # Reports name functions, and the leak check's suppressions can match them.
  export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-19/bin/llvm-symbolizer}
else
  build=build
  configure=(cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON
    -DQUORVEL_TEST_OPTIMIZATION=-O1 "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
fi
if [[ $steps != tests ]]; then
  "${configure[@]}"
  cmake --build "$build" -j "$jobs"
fi
# Tests mostly wait on timers, sockets and the programs they start (in both builds a test keeps a
# core busy less than two fifths of its time), so twice as many run at once as compilers would.
# Their memory is a fraction of a compiler's.
test_jobs=${QUORVEL_TEST_JOBS:-$((2 * jobs))}
# A test that runs past its time limit is killed without a word of where it waited: the watcher
# writes that down for every test in its limit's last minute, and a failed run prints it. A failed
# run's last lines name the tests that failed, which the report would otherwise push out of the
# part of a long log that CI shows.
if [[ $steps != build ]]; then
  limit=600
  watch=$(mktemp -d)
  ctest --test-dir "$build" --show-only=json-v1 "$@" >"$watch/tests.json"
  scripts/hang-report.py "$watch/tests.json" "$limit" "$watch/report" &
  watcher=$!
  status=0
  ctest --test-dir "$build" --output-on-failure -j "$test_jobs" --timeout "$limit" "$@" || status=$?
  kill "$watcher" 2>/dev/null
  wait "$watcher" 2>/dev/null || true
  if [[ $status -ne 0 ]]; then
    if [[ -s $watch/report ]]; then
      echo "Tests near their time limit, and where they waited:"
      cat "$watch/report"
    fi
    echo "Tests that failed:"
    sed 's/^[0-9]*:/  /' "$build/Testing/Temporary/LastTestsFailed.log" 2>/dev/null || true
  fi
  rm -rf "$watch"
  exit "$status"
fi

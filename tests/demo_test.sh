#!/usr/bin/env bash
# Runs the demo on a finished build and checks that the client's shell and command worked, the
# command's connection having started on the relay and gone direct; in network namespaces the
# shell must have gone through the relay as well.
#
#     demo_test.sh DEMO_SCRIPT BUILD_DIR
set -uo pipefail
output=$(QUORVEL_BUILD_DIR="$2" bash "$1" 2>&1)
status=$?
echo "$output"
if [[ $status -ne 0 ]]; then
  echo "demo test: the demo ended with status $status" >&2
  exit 1
fi
expected_lines=("shell said: hello from " "connected through the relay "
  "the connection now goes directly to " "exited with 0 and printed: ")
if grep -qF "demo: network namespaces: " <<<"$output"; then
  expected_lines+=("shell opened through the relay ")
fi
for expected in "${expected_lines[@]}"; do
  if ! grep -qF -- "$expected" <<<"$output"; then
    echo "demo test: no \"$expected\" in the demo's output" >&2
    exit 1
  fi
done

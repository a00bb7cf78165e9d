#!/usr/bin/env bash
# Runs the demo on a finished build and checks that the client's shell and command worked, the
# command's connection having started on the relay.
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
for expected in "shell said: hello from " "connected again through the relay " \
  "the connection now goes directly to " "exited with 0 and printed: "; do
  if ! grep -qF -- "$expected" <<<"$output"; then
    echo "demo test: no \"$expected\" in the demo's output" >&2
    exit 1
  fi
done

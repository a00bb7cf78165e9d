#!/usr/bin/env bash
# Runs the demo on a finished build and checks that the client's shell and command worked, the
# command's connection having started on the relay and gone direct; in network namespaces the
# shell must have gone through the relay as well, and the client device running the network
# service must have reached machine-one's private address with ping and curl and its name with
# the service's resolver and curl, through the relay and then directly. The desktop app must
# have connected, led curl at localhost to machine-two's web server through the port it keeps
# open, and its window been saved as a PNG, and a terminal in it on machine-two must have run
# an echo typed through the X server, that window saved as a PNG too.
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
  "the connection now goes directly to " "exited with 0 and printed: "
  "demo: app: the client device joined as desktop-app"
  "demo: the app's forwarded port: curl to http://localhost:"
  "demo: the app runs as desktop-app, connected; its window is saved as "
  "demo: the app's terminal on machine-two ran the typed echo; its window is saved as "
  "demo: the app quit")
if grep -qF "demo: network namespaces: " <<<"$output"; then
  expected_lines+=("shell opened through the relay "
    "demo: network: the signed rules open port 8080 of machine-one to demo-computer")
  for way in "through the relay" "directly"; do
    expected_lines+=("demo: $way: ping to machine-one's private address "
      "demo: $way: curl to http://198." "demo: $way: dig at the resolver "
      "demo: $way: curl to http://machine-one.")
  done
else
  expected_lines+=("demo: without network namespaces the private network is not shown")
fi
for expected in "${expected_lines[@]}"; do
  if ! grep -qF -- "$expected" <<<"$output"; then
    echo "demo test: no \"$expected\" in the demo's output" >&2
    exit 1
  fi
done
# Each saved window is a PNG.
for line in "the app runs as .*" "the app's terminal on machine-two ran the typed echo"; do
  picture=$(sed -n "s/^demo: $line; its window is saved as //p" <<<"$output")
  if [[ "$(head -c 8 "$picture" | od -An -tx1 | tr -d ' \n')" != 89504e470d0a1a0a ]]; then
    echo "demo test: the app's window was not saved as a PNG at $picture" >&2
    exit 1
  fi
done

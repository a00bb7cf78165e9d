#!/usr/bin/env bash
# The system's main job, as far as it exists: builds, shows what the programs do, then runs a
# relay on loopback and checks it as a device would.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(scripts/build-jobs.sh)"

for program in quorvel quorveld quorvel_control quorvel_network quorvel_net quorvel_relay; do
  binary=$(find build -name "$program" -type f -executable | head -n 1)
  if [[ -z "$binary" ]]; then
    echo "demo: the build made no program named $program (looked in build/)" >&2
    exit 1
  fi
  echo "== $program --help"
  "$binary" --help
  echo
  declare "bin_${program}=$binary"
done

# A relay on loopback in development mode, tried the way a device would use it.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
demo_dir=$(mktemp -d)
relay_port=$(free_port)
echo "== quorvel_relay --dev on 127.0.0.1:$relay_port"
"$bin_quorvel_relay" --dev --http-bind "127.0.0.1:$relay_port" --quic-bind "127.0.0.1:$(free_port)" \
  --state-dir "$demo_dir/relay" >"$demo_dir/relay.log" 2>&1 &
relay_pid=$!
trap 'kill "$relay_pid" 2>/dev/null || true; rm -rf "$demo_dir"' EXIT
# The banner comes once the listeners are bound.
for _ in $(seq 100); do
  grep -qs "serving at" "$demo_dir/relay.log" && break
  sleep 0.1
done
cat "$demo_dir/relay.log"
echo "== quorvel_relay check http://127.0.0.1:$relay_port/"
"$bin_quorvel_relay" check "http://127.0.0.1:$relay_port/" 10
kill -TERM "$relay_pid"
status=0
wait "$relay_pid" || status=$?
echo "== the relay stopped on SIGTERM with status $status"

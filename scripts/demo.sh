#!/usr/bin/env bash
# The system's main job, as far as it exists: builds, shows what the programs do, runs a relay on
# loopback and checks it as a device would, then runs a control plane beside it and makes a
# network and a join ticket with its command line.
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
control_pid=
# Ends whichever server is still up.
stop_servers() {
  for pid in $control_pid $relay_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap 'stop_servers; rm -rf "$demo_dir"' EXIT
trap 'exit 1' INT TERM
# Waits until `file` holds `text` (the banner comes once the listeners are bound).
wait_for() {
  for _ in $(seq 100); do
    grep -qs "$2" "$1" && return 0
    sleep 0.1
  done
  echo "demo: no \"$2\" in $1" >&2
  return 1
}
wait_for "$demo_dir/relay.log" "serving at"
cat "$demo_dir/relay.log"
echo "== quorvel_relay check http://127.0.0.1:$relay_port/"
"$bin_quorvel_relay" check "http://127.0.0.1:$relay_port/" 10

# A control plane with its state in a folder of its own, using the relay above.
control() { "$bin_quorvel_control" --state-dir "$demo_dir/control" "$@"; }
echo
echo "== quorvel_control id (the first command makes the state folder and the control plane's key)"
control_id=$(control id)
echo "$control_id"
echo "== quorvel_control relay set http://127.0.0.1:$relay_port/"
control relay set "http://127.0.0.1:$relay_port/"
echo "== quorvel_control run"
# Not through `control`: the server is its own process, so that its id is the one to stop.
"$bin_quorvel_control" --state-dir "$demo_dir/control" run >"$demo_dir/control.log" 2>&1 &
control_pid=$!
wait_for "$demo_dir/control.log" "serving as"
cat "$demo_dir/control.log"
# The commands work on the same database while the server runs.
echo "== quorvel_control network create office"
control network create office
echo "== quorvel_control key create office --agent --ttl 12h"
ticket=$(control key create office --agent --ttl 12h)
echo
echo "control plane: $control_id"
echo "join ticket:   $ticket"
kill -TERM "$control_pid"
status=0
wait "$control_pid" || status=$?
control_pid=
echo "== the control plane stopped on SIGTERM with status $status"

mode=$(stat -c %a "$demo_dir/control/device.key")
echo "== quorvel_control id on the next start: the same key, kept in device.key (mode $mode)"
again=$(control id)
echo "$again"
if [[ "$again" != "$control_id" ]]; then
  echo "demo: the control plane's id changed" >&2
  exit 1
fi

kill -TERM "$relay_pid"
status=0
wait "$relay_pid" || status=$?
relay_pid=
echo "== the relay stopped on SIGTERM with status $status"

#!/usr/bin/env bash
# A small network on this machine, working: a relay, a control plane with a network and its
# join keys, two machines' agents in state folders of their own joined with tickets, and a
# client device that opens a shell on the first machine and runs a command there, first
# through the relay and then directly. Everything it started is stopped and removed on exit.
#
# With QUORVEL_BUILD_DIR naming a finished build, its programs are used as they are (the CI
# test does so); otherwise the demo installs what is missing and builds first.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUORVEL_BUILD_DIR:-}
if [[ -z "$build" ]]; then
  scripts/install-deps.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$(scripts/build-jobs.sh)"
  build=build
fi
relay_bin=$build/quorvel-relay/quorvel_relay
control_bin=$build/quorvel-control/quorvel_control
agent_bin=$build/quorveld/quorveld
client_bin=$build/tests/quorvel-demo-client
for binary in "$relay_bin" "$control_bin" "$agent_bin" "$client_bin"; do
  if [[ ! -x "$binary" ]]; then
    echo "demo: $binary is missing; build the tree first" >&2
    exit 1
  fi
done

demo_dir=$(mktemp -d)
pids=()
# Stops what the demo started, newest first, then removes its folders.
clean_up() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$demo_dir"
}
trap clean_up EXIT
trap 'exit 1' INT TERM

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# Waits until `file` holds `text`; the log is shown when it never does.
wait_for() {
  for _ in $(seq 200); do
    grep -qs "$2" "$1" && return 0
    sleep 0.1
  done
  echo "demo: no \"$2\" in $1:" >&2
  cat "$1" >&2
  return 1
}
say() { echo "demo: $*"; }

relay_port=$(free_port)
relay_url="http://127.0.0.1:$relay_port"
"$relay_bin" --dev --http-bind "127.0.0.1:$relay_port" --quic-bind "127.0.0.1:$(free_port)" \
  --state-dir "$demo_dir/relay" >"$demo_dir/relay.log" 2>&1 &
pids+=($!)
wait_for "$demo_dir/relay.log" "serving at"
say "a relay in development mode serves at $relay_url"

control() { "$control_bin" --state-dir "$demo_dir/control" "$@"; }
control_id=$(control id)
control relay set "$relay_url" >/dev/null
"$control_bin" --state-dir "$demo_dir/control" run >"$demo_dir/control.log" 2>&1 &
pids+=($!)
wait_for "$demo_dir/control.log" "serving as"
say "the control plane $control_id runs, with the relay as its network's relay"
control network create office --default-policy allow-all >/dev/null 2>&1
say "it keeps the network \"office\", where every client device may do everything on machines"
# The command prints the ticket alone on standard output, and hints for people beside it.
first_ticket=$(control key create office --agent --ttl 1h 2>/dev/null)
second_ticket=$(control key create office --agent --ttl 1h 2>/dev/null)
client_ticket=$(control key create office --ttl 1h 2>/dev/null)
say "join tickets: two for machines, one for a client device"

# A machine: its agent's state folder, joined with its ticket under its own name.
join_machine() {
  local name=$1 ticket=$2
  QUORVEL_DEVICE_NAME=$name "$agent_bin" --state-dir "$demo_dir/$name" join "$ticket" \
    >"$demo_dir/$name-join.log" 2>&1 || { cat "$demo_dir/$name-join.log" >&2; return 1; }
  say "$name: $(head -n 1 "$demo_dir/$name-join.log")"
}
join_machine machine-one "$first_ticket"
join_machine machine-two "$second_ticket"
"$client_bin" join "$demo_dir/client" "$client_ticket" | sed 's/^/demo: client: /'

for name in machine-one machine-two; do
  QUORVEL_DEVICE_NAME=$name "$agent_bin" --state-dir "$demo_dir/$name" run \
    >"$demo_dir/$name.log" 2>&1 &
  pids+=($!)
done
for name in machine-one machine-two; do
  wait_for "$demo_dir/$name.log" "serving as"
  say "$name: the agent runs as $("$agent_bin" --state-dir "$demo_dir/$name" id | head -n 1)"
done

machine=$("$agent_bin" --state-dir "$demo_dir/machine-one" id | head -n 1)
say "the client device reaches machine-one, knowing only its relay"
"$client_bin" reach "$demo_dir/client" "$machine" "$relay_url" | sed 's/^/demo: client: /'
say "done; stopping everything"

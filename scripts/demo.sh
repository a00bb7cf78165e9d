#!/usr/bin/env bash
# A small network on this machine, working: a relay, a control plane with a network and its
# join keys, two machines' agents in state folders of their own joined with tickets, and a
# client device beside the second machine that opens a shell on the first and runs a command
# there, through the relay and then directly. Everything it started is stopped and removed on
# exit.
#
# As root (with ip and nft at hand) each machine gets a network namespace of its own, and the
# relay and the control plane one between them that routes their traffic; the shell then runs
# while that router drops the UDP between the machines, so only the relay can carry it, and
# the command once it passes it again. Otherwise everything runs on this machine's addresses,
# where the shell's connection may go direct at once. In the namespaces the client device also
# runs the network service, which reaches the first machine's private address and its name,
# through the relay and then directly. QUORVEL_DEMO_NETNS=0 turns the namespaces off.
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
build=$(cd "$build" && pwd)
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

namespaces=0
if [[ "${QUORVEL_DEMO_NETNS:-1}" != 0 && $(id -u) -eq 0 ]] && command -v ip >/dev/null &&
  command -v nft >/dev/null; then
  namespaces=1
fi

demo_dir=$(mktemp -d)
# Folders of the demo's own outside demo_dir, removed with it.
made_folders=()
pids=()
made_namespaces=()
# Stops what the demo started, newest first, then removes its namespaces and folders.
clean_up() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  for name in "${made_namespaces[@]}"; do
    ip netns delete "$name" 2>/dev/null || true
  done
  rm -rf "$demo_dir" "${made_folders[@]}"
}
trap clean_up EXIT
trap 'exit 1' INT TERM

say() { echo "demo: $*"; }
# Waits until `file` holds `text`; the file is shown when it never does.
wait_for() {
  for _ in $(seq 200); do
    grep -qs "$2" "$1" && return 0
    sleep 0.1
  done
  echo "demo: no \"$2\" in $1:" >&2
  cat "$1" >&2
  return 1
}

# Where each part runs: `in_hub`, `in_one` and `in_two` prefix a command (arrays, so that a
# program started in the background is the process whose id the demo keeps).
suffix=$$
hub=qvdemo-hub-$suffix
one=qvdemo-one-$suffix
two=qvdemo-two-$suffix
if [[ $namespaces -eq 1 ]]; then
  hub_address=10.99.0.1
  for name in "$hub" "$one" "$two"; do
    ip netns add "$name"
    made_namespaces+=("$name")
    ip -n "$name" link set lo up
  done
  ip -n "$hub" addr add "$hub_address/32" dev lo
  ip netns exec "$hub" sysctl -qw net.ipv4.ip_forward=1
  # Each machine hangs off the hub on a link of its own, with the hub as its only route.
  link_machine() {
    local name=$1 net=$2
    ip link add "qv$net-$suffix" netns "$hub" type veth peer name eth0 netns "$name"
    ip -n "$hub" addr add "10.99.$net.1/24" dev "qv$net-$suffix"
    ip -n "$hub" link set "qv$net-$suffix" up
    ip -n "$name" addr add "10.99.$net.2/24" dev eth0
    ip -n "$name" link set eth0 up
    ip -n "$name" route add default via "10.99.$net.1"
  }
  link_machine "$one" 1
  link_machine "$two" 2
  in_hub=(ip netns exec "$hub")
  in_one=(ip netns exec "$one")
  in_two=(ip netns exec "$two")
  say "network namespaces: $one and $two, each routed through $hub, where the relay and the control plane run"
else
  hub_address=127.0.0.1
  in_hub=()
  in_one=()
  in_two=()
  say "everything runs on this machine's own addresses"
fi

free_port() { "${in_hub[@]}" python3 -c "import socket; s = socket.socket(); s.bind((\"$hub_address\", 0)); print(s.getsockname()[1])"; }
relay_port=$(free_port)
relay_url="http://$hub_address:$relay_port"
relay_quic_port=$(free_port)
"${in_hub[@]}" "$relay_bin" --dev --http-bind "$hub_address:$relay_port" \
  --quic-bind "$hub_address:$relay_quic_port" --state-dir "$demo_dir/relay" >"$demo_dir/relay.log" 2>&1 &
pids+=($!)
wait_for "$demo_dir/relay.log" "serving at"
say "a relay in development mode serves at $relay_url"

control() { "$control_bin" --state-dir "$demo_dir/control" "$@"; }
control_id=$(control id)
control relay set "$relay_url" >/dev/null
"${in_hub[@]}" "$control_bin" --state-dir "$demo_dir/control" run >"$demo_dir/control.log" 2>&1 &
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
  local -n where=$1
  local name=$2 ticket=$3
  if ! QUORVEL_DEVICE_NAME=$name "${where[@]}" "$agent_bin" --state-dir "$demo_dir/$name" join \
    "$ticket" >"$demo_dir/$name-join.log" 2>&1; then
    cat "$demo_dir/$name-join.log" >&2
    return 1
  fi
  say "$name: $(head -n 1 "$demo_dir/$name-join.log")"
}
join_machine in_one machine-one "$first_ticket"
join_machine in_two machine-two "$second_ticket"
QUORVEL_DEVICE_NAME=demo-client "${in_two[@]}" "$client_bin" join "$demo_dir/client" "$client_ticket" |
  sed 's/^/demo: client: /'

declare -A agent_pids
start_agent() {
  local -n where=$1
  local name=$2
  QUORVEL_DEVICE_NAME=$name "${where[@]}" "$agent_bin" --state-dir "$demo_dir/$name" run \
    >"$demo_dir/$name.log" 2>&1 &
  pids+=($!)
  agent_pids[$name]=$!
}
start_agent in_one machine-one
start_agent in_two machine-two
# `id` prints the endpoint ID alone on standard output, the machine's private names on standard
# error.
for name in machine-one machine-two; do
  wait_for "$demo_dir/$name.log" "serving as"
  say "$name: the agent runs as $("$agent_bin" --state-dir "$demo_dir/$name" id 2>/dev/null | head -n 1)"
done

# Machine-one lets the client in once its control plane has told it of the client device, a
# moment after its agent started serving (until then it turns the client's shell away): the
# agent then keeps the devices it lets in, one line each, in its state folder.
wait_for "$demo_dir/machine-one/control_peers" "^[0-9a-f]\{64\} "
machine=$("$agent_bin" --state-dir "$demo_dir/machine-one" id 2>/dev/null | head -n 1)
if [[ $namespaces -eq 1 ]]; then
  "${in_hub[@]}" nft -f - <<'EOF'
table inet qvdemo {
  chain forward {
    type filter hook forward priority 0; policy accept;
    meta l4proto udp drop
  }
}
EOF
  say "the hub drops UDP between the machines: only the relay connects them"
fi
say "the client device beside machine-two opens a shell on machine-one, knowing only its relay"
"${in_two[@]}" "$client_bin" shell "$demo_dir/client" "$machine" "$relay_url" | sed 's/^/demo: client: /'
if [[ $namespaces -eq 1 ]]; then
  "${in_hub[@]}" nft delete table inet qvdemo
  say "the hub passes UDP between the machines again"
fi
say "the client device runs a command on machine-one"
"${in_two[@]}" "$client_bin" command "$demo_dir/client" "$machine" "$relay_url" | sed 's/^/demo: client: /'
# The desktop app as a client device of the network, beside machine-two. Its state folder is
# enrolled with a ticket of its own by the join the app itself runs (device key, membership and
# signed rules, as its welcome screen's join leaves them), so the app starts in the network. It
# draws on this display, or on an Xvfb screen of the demo's own when there is none. It starts on
# its Ports page with a port kept open from its ports.toml: a web server on machine-two's own
# loopback address, which an admin's port rule lets desktop-app use, is found by programs beside
# the app at localhost. Its window is then saved as a PNG in the build folder, which outlives the
# demo. Then it opens a terminal on machine-two, an echo is typed into it through the X server,
# and the window showing the echo and its output is saved as a PNG there as well.
app_bin=$build/quorvel-desktop/quorvel
app_picture=$build/demo-app-window.png
rm -f "$app_picture"
if [[ ! -x "$app_bin" ]]; then
  say "no desktop app in this build, so it is not shown"
elif [[ -z "${DISPLAY:-}" ]] && ! command -v Xvfb >/dev/null; then
  say "no display and no Xvfb, so the desktop app is not shown"
else
  app_ticket=$(control key create office --ttl 1h 2>/dev/null)
  QUORVEL_DEVICE_NAME=desktop-app "${in_two[@]}" "$client_bin" join "$demo_dir/app" "$app_ticket" |
    sed 's/^/demo: app: /'
  admin_ticket=$(control key create office --admin --ttl 1h 2>/dev/null)
  QUORVEL_DEVICE_NAME=demo-admin "${in_two[@]}" "$client_bin" join "$demo_dir/admin" \
    "$admin_ticket" | sed 's/^/demo: admin: /'
  loopback_port() {
    "${in_two[@]}" python3 -c \
      'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
  }
  mkdir -p "$demo_dir/site-two"
  echo "hello from machine-two's own web server" >"$demo_dir/site-two/index.html"
  web_two_port=$(loopback_port)
  "${in_two[@]}" python3 -m http.server --bind 127.0.0.1 --directory "$demo_dir/site-two" \
    "$web_two_port" >"$demo_dir/web-two.log" 2>&1 &
  pids+=($!)
  say "machine-two: a web server listens on its own 127.0.0.1 port $web_two_port"
  "${in_two[@]}" "$client_bin" allow "$demo_dir/admin" desktop-app machine-two "$web_two_port" |
    sed 's/^/demo: admin: /'
  # The port here differs from machine-two's, which its own server holds on this loopback.
  app_port=$(loopback_port)
  machine_two=$("$agent_bin" --state-dir "$demo_dir/machine-two" id 2>/dev/null | head -n 1)
  printf '[[port]]\nmachine = "machine-two"\nendpoint = "%s"\nport = %s\nlocal = %s\non = true\n' \
    "$machine_two" "$web_two_port" "$app_port" >"$demo_dir/app/ports.toml"
  app_display=${DISPLAY:-}
  # The runtime folder holds the app's pipe, whose path a socket's address must hold.
  app_runtime=$(mktemp -d /tmp/qvrun.XXXXXX)
  made_folders+=("$app_runtime")
  app_env=(XDG_RUNTIME_DIR="$app_runtime" NO_COLOR=1)
  if [[ -z "$app_display" ]]; then
    Xvfb -displayfd 3 -noreset -screen 0 1280x800x24 -nolisten tcp 3>"$demo_dir/display" \
      >"$demo_dir/xvfb.log" 2>&1 &
    pids+=($!)
    wait_for "$demo_dir/display" "[0-9]"
    app_display=:$(cat "$demo_dir/display")
    # Nothing else runs on that screen: no session bus, so no tray and no notifications.
    app_env+=(DBUS_SESSION_BUS_ADDRESS="unix:path=$demo_dir/no-session-bus")
    say "there is no display: the app draws on an Xvfb screen of the demo's own, $app_display"
  fi
  app_env+=(DISPLAY="$app_display")
  env "${app_env[@]}" "${in_two[@]}" "$app_bin" --state-dir "$demo_dir/app" --page ports \
    >"$demo_dir/app.log" 2>&1 &
  app_pid=$!
  pids+=("$app_pid")
  # A build with sanitizers takes many seconds to start the app.
  for _ in $(seq 600); do
    if grep -qs "connected to the network" "$demo_dir/app.log" || ! kill -0 "$app_pid" 2>/dev/null; then
      break
    fi
    sleep 0.1
  done
  if ! grep -qs "connected to the network" "$demo_dir/app.log"; then
    echo "demo: the app did not connect:" >&2
    cat "$demo_dir/app.log" >&2
    exit 1
  fi
  # The forward starts once the app is in the network, and reaches machine-two once its agent
  # has the new rule.
  page=
  for _ in $(seq 60); do
    page=$("${in_two[@]}" curl -sS --max-time 1 "http://localhost:$app_port/" 2>/dev/null) && break
    sleep 0.5
  done
  if [[ "$page" != "hello from machine-two's own web server" ]]; then
    echo "demo: the app's forwarded port never led to machine-two's web server:" >&2
    cat "$demo_dir/app.log" >&2
    exit 1
  fi
  say "the app's forwarded port: curl to http://localhost:$app_port/ beside it got \"$page\""
  # The window is drawn anew when the port's status changes, just after the page came.
  sleep 1
  if ! DISPLAY=$app_display scripts/window-png.py Quorvel "$app_picture"; then
    cat "$demo_dir/app.log" >&2
    exit 1
  fi
  say "the app runs as desktop-app, connected; its window is saved as $app_picture"
  # A terminal on machine-two, asked for as a second start of the app with --open asks for one,
  # which the running app takes over. The typing goes through the X server to the window under
  # the pointer, as a person's would; what is typed before the shell runs is not sent, so the
  # line is typed again until machine-two's shell has run it.
  if ! command -v xdotool >/dev/null; then
    echo "demo: no xdotool to type into the app's terminal" >&2
    exit 1
  fi
  terminal_picture=$build/demo-terminal.png
  rm -f "$terminal_picture"
  env "${app_env[@]}" "$app_bin" --state-dir "$demo_dir/app" --open "$machine_two"
  app_window=$(DISPLAY=$app_display xdotool search --name '^Quorvel$' | head -n 1)
  DISPLAY=$app_display xdotool mousemove --window "$app_window" 700 400
  DISPLAY=$app_display xdotool windowfocus "$app_window" 2>/dev/null || true
  # The agent notes the shell it started in its log; the app shows it running a moment later.
  for _ in $(seq 100); do
    grep -qs "shell started" "$demo_dir/machine-two/logs/agent.log" && break
    sleep 0.1
  done
  sleep 0.5
  echoed=$demo_dir/typed-in-the-app.txt
  for _ in $(seq 30); do
    DISPLAY=$app_display xdotool type --delay 20 "echo typed in the app | tee $echoed"
    DISPLAY=$app_display xdotool keydown Return sleep 0.1 keyup Return
    for _ in $(seq 30); do
      [[ -s "$echoed" ]] && break 2
      sleep 0.1
    done
  done
  if [[ "$(cat "$echoed" 2>/dev/null)" != "typed in the app" ]]; then
    echo "demo: the app's terminal on machine-two never ran what was typed:" >&2
    cat "$demo_dir/app.log" >&2
    exit 1
  fi
  # The frame with the echo's output is drawn just after the shell printed it.
  sleep 1
  if ! DISPLAY=$app_display scripts/window-png.py Quorvel "$terminal_picture"; then
    cat "$demo_dir/app.log" >&2
    exit 1
  fi
  say "the app's terminal on machine-two ran the typed echo; its window is saved as $terminal_picture"
  env "${app_env[@]}" "$app_bin" --state-dir "$demo_dir/app" --quit
  say "the app quit"
fi

# The private network: machine-one's agent starts again with its network helper beside it,
# which gives it its private address, and a web server listens there; the client device beside
# machine-two runs the network service with a helper of its own. Each helper lives in a mount
# namespace of its own, whose /run and resolver file are its own. The client device then pings
# machine-one's private address, fetches a page from it, asks the service's resolver for
# machine-one's name and fetches the page at that name, first while the hub drops the UDP
# between the machines, so that only the relay carries the packets, then while the hub drops
# the relay's traffic instead, so that only the direct way does.
net_bin=$build/quorvel-net/quorvel_net
network_bin=$build/quorvel-network/quorvel_network
if [[ $namespaces -eq 0 ]]; then
  say "without network namespaces the private network is not shown"
elif [[ ! -x "$net_bin" || ! -x "$network_bin" ]]; then
  say "no network service in this build, so the private network is not shown"
else
  # The private network follows the signed rules only: an admin's device signs the network's
  # first version from what the control plane keeps, then a port rule that lets the client
  # device reach machine-one's private address, with echo and on the web server's port. The
  # client device that runs the network service joins first, with a ticket of the control
  # plane's; once the rules are signed, only an admin's device makes tickets.
  # The admin's device joined when the app ran.
  if [[ ! -s "$demo_dir/admin/control.toml" ]]; then
    admin_ticket=$(control key create office --admin --ttl 1h 2>/dev/null)
    QUORVEL_DEVICE_NAME=demo-admin "${in_two[@]}" "$client_bin" join "$demo_dir/admin" \
      "$admin_ticket" | sed 's/^/demo: network: /'
  fi
  computer_ticket=$(control key create office --ttl 1h 2>/dev/null)
  QUORVEL_DEVICE_NAME=demo-computer "${in_two[@]}" "$client_bin" join "$demo_dir/computer" \
    "$computer_ticket" | sed 's/^/demo: network: /'
  "${in_two[@]}" "$client_bin" sign "$demo_dir/admin" demo-computer machine-one 8080 |
    sed 's/^/demo: network: /'
  old_agent=${agent_pids[machine-one]}
  kill -TERM "$old_agent"
  wait "$old_agent" || true
  for i in "${!pids[@]}"; do
    [[ ${pids[i]} == "$old_agent" ]] && unset 'pids[i]'
  done
  pids=("${pids[@]}")
  # The agent finds its helper on the pipe at its usual place, in the /run of their own.
  exec 3<"/run/netns/$one"
  QUORVEL_DEVICE_NAME=machine-one unshare --mount /bin/bash -c '
    mount -t tmpfs none /run && touch /run/resolv.conf &&
      mount --bind /run/resolv.conf /etc/resolv.conf || exit 1
    # Each program is the process whose id is kept, and holds no copy of descriptor 3.
    nsenter --net=/proc/self/fd/3 /bin/sh -c '"'"'exec "$@" 3<&-'"'"' sh \
      "$1" --state-dir "$2" run >"$3" 2>&1 &
    net=$!
    nsenter --net=/proc/self/fd/3 /bin/sh -c '"'"'exec "$@" 3<&-'"'"' sh \
      "$4" --state-dir "$5" run &
    agent=$!
    exec 3<&-
    trap "kill -TERM $agent $net 2>/dev/null" TERM INT
    # A signal ends the first wait at once; the second waits for the agent to end.
    wait $agent
    wait $agent
    kill -TERM $net 2>/dev/null
    wait $net' machine-one "$net_bin" "$demo_dir/machine-one-net" "$demo_dir/machine-one-net.log" \
    "$agent_bin" "$demo_dir/machine-one" >"$demo_dir/machine-one-again.log" 2>&1 &
  pids+=($!)
  exec 3<&-
  wait_for "$demo_dir/machine-one-again.log" "serving as"
  private=
  for _ in $(seq 200); do
    private=$(ip -n "$one" -4 -o addr show |
      awk '$4 !~ /^(127|10\.99)\./ { sub("/.*", "", $4); print $4; exit }')
    [[ -n "$private" ]] && break
    sleep 0.1
  done
  if [[ -z "$private" ]]; then
    echo "demo: machine-one's helper gave it no private address:" >&2
    cat "$demo_dir/machine-one-net.log" "$demo_dir/machine-one-again.log" >&2
    exit 1
  fi
  say "machine-one: the agent runs again with its network helper, at the private address $private"
  mkdir -p "$demo_dir/site"
  echo "hello from machine-one's web server" >"$demo_dir/site/index.html"
  "${in_one[@]}" python3 -m http.server --bind "$private" --directory "$demo_dir/site" 8080 \
    >"$demo_dir/web.log" 2>&1 &
  pids+=($!)
  say "machine-one: a web server listens on $private port 8080"

  mkdir -p "$demo_dir/protected" "$demo_dir/network"
  touch "$demo_dir/computer-resolv.conf"
  unshare --mount nsenter "--net=/run/netns/$two" /bin/sh -c \
    'mount -t tmpfs none /run && mount --bind "$0" /etc/resolv.conf && exec "$@"' \
    "$demo_dir/computer-resolv.conf" "$net_bin" --state-dir "$demo_dir/computer-net" run \
    --pipe "$demo_dir/protected/quorvel-net" >"$demo_dir/computer-net.log" 2>&1 &
  pids+=($!)
  wait_for "$demo_dir/computer-net.log" "waiting for the agent and the network service"
  QUORVEL_DEVICE_NAME=demo-computer "${in_two[@]}" "$network_bin" --state-dir "$demo_dir/computer" \
    --pipe "$demo_dir/network/quorvel-network" --net-pipe "$demo_dir/protected/quorvel-net" \
    >"$demo_dir/computer.log" 2>&1 &
  pids+=($!)
  # The helper writes the service's resolver into its own resolver file.
  wait_for "$demo_dir/computer-resolv.conf" "^nameserver "
  resolver=$(awk '$1 == "nameserver" { print $2; exit }' "$demo_dir/computer-resolv.conf")
  # `id` prints the machine's private names on standard error, "name" and its DNS name first.
  name=$("$agent_bin" --state-dir "$demo_dir/machine-one" id 2>&1 >/dev/null |
    awk '$1 == "name" { print $2; exit }')
  say "the client device demo-computer beside machine-two runs the network service and its" \
    "helper, whose resolver is $resolver"

  # An ICMP echo from machine-two's namespace; whether it was answered within a second.
  echo_from_two() {
    "${in_two[@]}" python3 - "$1" <<'EOF'
import os, select, socket, struct, sys, time
def checksum(data):
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    total = (total >> 16) + (total & 0xffff)
    return ~(total + (total >> 16)) & 0xffff
ident = os.getpid() & 0xffff
body = b"quorvel demo"
header = struct.pack("!BBHHH", 8, 0, 0, ident, 1)
packet = struct.pack("!BBHHH", 8, 0, checksum(header + body), ident, 1) + body
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
s.sendto(packet, (sys.argv[1], 0))
until = time.monotonic() + 1
while (left := until - time.monotonic()) > 0:
    if not select.select([s], [], [], left)[0]:
        break
    data, (source, _) = s.recvfrom(2048)
    start = (data[0] & 15) * 4
    kind, _, _, echoed, _ = struct.unpack("!BBHHH", data[start:start + 8])
    if kind == 0 and echoed == ident and source == sys.argv[1]:
        sys.exit(0)
sys.exit(1)
EOF
  }
  # Echoes, then fetches the page, each until it is answered within 30 s, then asks the resolver
  # for machine-one's name and fetches the page at that name; `way` names the way.
  reach_machine_one() {
    local way=$1 answered=0 page=
    for _ in $(seq 30); do
      if echo_from_two "$private"; then
        answered=1
        break
      fi
    done
    if [[ $answered -eq 0 ]]; then
      echo "demo: machine-one's private address did not answer $way:" >&2
      cat "$demo_dir/computer.log" "$demo_dir/computer-net.log" \
        "$demo_dir/machine-one-again.log" >&2
      exit 1
    fi
    say "$way: ping to machine-one's private address $private answered"
    for _ in $(seq 30); do
      page=$("${in_two[@]}" curl -sS --max-time 1 "http://$private:8080/" 2>/dev/null) && break
      page=
    done
    if [[ -z "$page" ]]; then
      echo "demo: machine-one's web server did not answer $way" >&2
      exit 1
    fi
    say "$way: curl to http://$private:8080/ got \"$page\""
    local answer=
    for _ in $(seq 30); do
      answer=$("${in_two[@]}" dig +short +time=1 +tries=1 "@$resolver" "$name" A 2>/dev/null) &&
        [[ -n "$answer" ]] && break
      answer=
    done
    if [[ "$answer" != "$private" ]]; then
      echo "demo: the resolver $resolver did not answer $name with $private: \"$answer\"" >&2
      exit 1
    fi
    say "$way: dig at the resolver $resolver answered $name with $answer"
    page=$("${in_two[@]}" curl -sS --max-time 5 --resolve "$name:8080:$answer" \
      "http://$name:8080/" 2>/dev/null) || page=
    if [[ -z "$page" ]]; then
      echo "demo: machine-one's web server did not answer at its name $way" >&2
      exit 1
    fi
    say "$way: curl to http://$name:8080/ got \"$page\""
  }

  "${in_hub[@]}" nft -f - <<'EOF'
table inet qvdemo {
  chain forward {
    type filter hook forward priority 0; policy accept;
    meta l4proto udp drop
  }
}
EOF
  say "the hub drops UDP between the machines again: only the relay connects them"
  reach_machine_one "through the relay"
  "${in_hub[@]}" nft delete table inet qvdemo
  "${in_hub[@]}" nft -f - <<EOF
table inet qvdemo {
  chain input {
    type filter hook input priority 0; policy accept;
    tcp dport $relay_port drop
    udp dport $relay_quic_port drop
  }
}
EOF
  say "the hub passes UDP between the machines again and drops the relay's traffic"
  reach_machine_one "directly"
  "${in_hub[@]}" nft delete table inet qvdemo
  say "the hub passes the relay's traffic again"
fi

say "done; stopping everything"

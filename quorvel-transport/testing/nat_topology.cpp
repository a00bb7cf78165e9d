// Test support that builds routers out of network namespaces and nftables, which only Linux
// has; it is not part of the transport and uses the system directly for that reason.
#include "quorvel/transport/testing/nat_topology.h"

#include "quorvel/transport/testing/shell.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

namespace quorvel::transport::testing {
namespace {

// Topologies of one process (tests of one executable may make several in turn) get names of
// their own, so that a namespace left by a killed run never collides.
std::atomic<int> next_topology{0};

int lan_of(NatSide side) {
  return side == NatSide::A ? 1 : 2;
}

// Where `ip` lives: programs are started by path.
std::string ip_program() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) {
      return path;
    }
  }
  // Reached only when none of the paths is executable; the bare name then works only for a starter
  // that searches PATH.
  return "ip";
}

// The result is grep's exit status. The space after 5351, the NAT-PMP port, keeps a longer number
// such as 53510 from matching.
bool listens_for_natpmp(const std::string& router) {
  return NatTopology::run_in(router, "ss -lnu | grep -q ':5351 '");
}

// Real time, bounded: for a daemon to come up or go, never a timing.
bool eventually(const std::function<bool()>& done) {
  // The condition is tested before the deadline, so one that already holds returns without a
  // sleep. The deadline is looked at only between calls, so a slow `done` can overrun it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

} // namespace

base::IpAddress NatTopology::host_address(NatSide side) {
  return *base::IpAddress::parse(fmt::format("10.210.{}.2", lan_of(side)));
}

// The router's address on its outer link. Masquerading puts it in place of the host's own, so the
// other side sees packets of host A as coming from 11.203.1.2.
base::IpAddress NatTopology::public_address(NatSide side) {
  return *base::IpAddress::parse(fmt::format("11.203.{}.2", lan_of(side)));
}

// The outside end of side A's link. Side B reaches it as well, because its default route leads to
// the outside namespace, which owns the address.
base::IpAddress NatTopology::outside_address() {
  return *base::IpAddress::parse("11.203.1.1");
}

// Linux refuses longer interface names, so a longer suffix or tag has to stay within that limit.
std::string NatTopology::interface_name(const char* suffix) const {
  // At most 15 characters: "qn", five digits of the process, one of the topology, two.
  return "qn" + tag_ + suffix;
}

std::string NatTopology::wan_interface(NatSide side) const {
  return interface_name(side == NatSide::A ? "aw" : "bw");
}

// A failed step sets unavailable_ and returns instead of throwing, so the destructor still runs
// and removes whatever had been made by then.
NatTopology::NatTopology() {
  // Process 123456 with counter value 12 gives "23456" and "2", so the tag is "234562". The names
  // are set before the first early return because the destructor uses them.
  tag_ = fmt::format("{}{}", ::getpid() % 100000, next_topology++ % 10);
  const std::string prefix = "qvnat-" + tag_ + "-";
  host_a_ = prefix + "ha";
  router_a_ = prefix + "ra";
  host_b_ = prefix + "hb";
  router_b_ = prefix + "rb";
  outside_ = prefix + "out";
  if (::geteuid() != 0) {
    unavailable_ = "network namespaces need root";
    return;
  }
  for (const char* tool : {"ip", "nft"}) {
    if (!shell(std::string("command -v ") + tool)) {
      unavailable_ = std::string(tool) + " is not installed";
      return;
    }
  }
  folder_ = std::filesystem::path(::testing::TempDir()) / ("nat-topology-" + tag_);
  std::filesystem::create_directories(folder_);

  std::vector<std::string> steps;
  // The namespaces come first, since the links below are created directly inside them. A new
  // namespace starts with its loopback interface down.
  for (const std::string& name : {host_a_, router_a_, host_b_, router_b_, outside_}) {
    steps.push_back("ip netns add " + name);
    steps.push_back("ip -n " + name + " link set lo up");
  }
  for (NatSide side : {NatSide::A, NatSide::B}) {
    const bool a = side == NatSide::A;
    const int lan = lan_of(side);
    const std::string host_if = interface_name(a ? "ah" : "bh");
    const std::string lan_if = interface_name(a ? "al" : "bl");
    const std::string wan_if = wan_interface(side);
    const std::string out_if = interface_name(a ? "ao" : "bo");
    const std::string& h = host(side);
    const std::string& r = router(side);
    const std::vector<std::string> made = {
        "ip link add " + host_if + " netns " + h + " type veth peer name " + lan_if + " netns " + r,
        "ip link add " + wan_if + " netns " + r + " type veth peer name " + out_if + " netns " +
            outside_,
        fmt::format("ip -n {} addr add 10.210.{}.2/24 dev {}", h, lan, host_if),
        fmt::format("ip -n {} addr add 10.210.{}.1/24 dev {}", r, lan, lan_if),
        fmt::format("ip -n {} addr add 11.203.{}.2/24 dev {}", r, lan, wan_if),
        fmt::format("ip -n {} addr add 11.203.{}.1/24 dev {}", outside_, lan, out_if),
        "ip -n " + h + " link set " + host_if + " up",
        "ip -n " + r + " link set " + lan_if + " up",
        "ip -n " + r + " link set " + wan_if + " up",
        "ip -n " + outside_ + " link set " + out_if + " up",
        fmt::format("ip -n {} route add default via 10.210.{}.1", h, lan),
        fmt::format("ip -n {} route add default via 11.203.{}.1", r, lan),
        "ip netns exec " + r + " sysctl -q -w net.ipv4.ip_forward=1",
    };
    steps.insert(steps.end(), made.begin(), made.end());
  }
  steps.push_back("ip netns exec " + outside_ + " sysctl -q -w net.ipv4.ip_forward=1");
  // Later steps build on earlier ones, so the first failure ends the set-up, and its command
  // becomes the reason given.
  for (const std::string& step : steps) {
    if (!shell(step)) {
      unavailable_ = "could not set up network namespaces: " + step;
      return;
    }
  }

  // The chains miniupnpd fills (its default table and chain names), the host's NAT, and a
  // firewall that drops what nobody inside asked for. Dropping it before the connection
  // tracking keeps it matters: a tracked stray packet from a peer would take the port a
  // host's own packet to that peer needs, and the router would give that packet another.
  for (NatSide side : {NatSide::A, NatSide::B}) {
    const std::string wan_if = wan_interface(side);
    const std::filesystem::path rules = folder_ / (router(side) + ".nft");
    // The doubled braces are fmt's escape for single ones. The temporary stream closes at the end
    // of this statement, so the rules are on disk before nft reads them. Destination NAT happens
    // in prerouting, ahead of routing, so a packet for a mapped port passes through the forward
    // chain and does not meet the drop in input.
    std::ofstream(rules) << fmt::format(
        "table inet filter {{\n"
        "  chain input {{ type filter hook input priority 0; policy accept;\n"
        "    iifname \"{0}\" ct state new,invalid drop; }}\n"
        "  chain forward {{ type filter hook forward priority 0; policy accept;\n"
        "    jump miniupnpd; }}\n"
        "  chain miniupnpd {{ }}\n"
        "  chain prerouting {{ type nat hook prerouting priority -100; policy accept;\n"
        "    jump prerouting_miniupnpd; }}\n"
        "  chain postrouting {{ type nat hook postrouting priority 100; policy accept;\n"
        "    jump postrouting_miniupnpd;\n"
        "    ip saddr 10.210.{1}.0/24 oifname \"{0}\" masquerade; }}\n"
        "  chain prerouting_miniupnpd {{ }}\n"
        "  chain postrouting_miniupnpd {{ }}\n"
        "}}\n",
        wan_if, lan_of(side));
    if (!run_in(router(side), "nft -f " + rules.string())) {
      unavailable_ = "nftables could not set up the router " + router(side);
      return;
    }
  }
  // The single quotes keep the shell from reading the semicolons as ends of commands. The chain
  // starts without rules and accepts, so the routers reach each other until a block is added.
  if (!run_in(outside_, "nft add table inet blocking") ||
      !run_in(outside_, "nft add chain inet blocking forward "
                        "'{ type filter hook forward priority 0; policy accept; }'")) {
    unavailable_ = "nftables could not set up the outside network";
  }
}

NatTopology::~NatTopology() {
  // A network namespace does not separate process numbers, so the daemons are killed from here by
  // their ordinary pids.
  for (int pid : miniupnpd_pids_) {
    // Zero marks a side without a daemon, and `kill 0` would signal the shell's whole process
    // group.
    if (pid > 0) {
      shell(fmt::format("kill {}", pid));
    }
  }
  // Deleting a namespace deletes its ends of the veth pairs, and with them the other ends.
  for (const std::string& name : {host_a_, router_a_, host_b_, router_b_, outside_}) {
    // Namespaces that were never created make this command fail, which is ignored.
    shell("ip netns del " + name);
  }
  // The folder is still empty when the constructor stopped before choosing one. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

bool NatTopology::forward_udp_port(NatSide side, std::uint16_t port) {
  return run_in(router(side),
                fmt::format("nft add rule inet filter prerouting iifname {} udp "
                            "dport {} dnat ip to {}:{}",
                            wan_interface(side), port, host_address(side).to_string(), port));
}

// The rules match public addresses because masquerading has already replaced the hosts' own when
// packets get here. Each direction needs its own rule. Only forwarded UDP is dropped, so both
// sides can still talk to the outside namespace itself.
bool NatTopology::block_udp_between_routers() {
  const std::string a = public_address(NatSide::A).to_string();
  const std::string b = public_address(NatSide::B).to_string();
  return run_in(outside_, fmt::format("nft add rule inet blocking forward ip saddr {} ip daddr "
                                      "{} meta l4proto udp drop",
                                      a, b)) &&
         run_in(outside_, fmt::format("nft add rule inet blocking forward ip saddr {} ip daddr "
                                      "{} meta l4proto udp drop",
                                      b, a));
}

// Flushing removes the rules but keeps the chain and its hook, so blocking can be switched on
// again later.
bool NatTopology::unblock_udp_between_routers() {
  return run_in(outside_, "nft flush chain inet blocking forward");
}

bool NatTopology::start_port_mapping_router(NatSide side) {
  if (!shell("command -v miniupnpd")) {
    ADD_FAILURE() << "miniupnpd is not installed";
    return false;
  }
  const std::string& r = router(side);
  const std::filesystem::path config = folder_ / (r + "-miniupnpd.conf");
  // The last digit of the uuid is the side's number, which gives the two routers different
  // identities. The allow line limits mappings to hosts of the side's own network and to ports
  // from 1024 up; the deny line refuses the rest.
  std::ofstream(config) << fmt::format("ext_ifname={}\n"
                                       "listening_ip={}\n"
                                       "port=0\n"
                                       "enable_natpmp=yes\n"
                                       "enable_upnp=yes\n"
                                       "secure_mode=yes\n"
                                       "system_uptime=yes\n"
                                       "uuid=6e0f3c1a-5b1d-4d2a-9b8e-0c2f6a7d4e1{}\n"
                                       "allow 1024-65535 10.210.{}.0/24 1024-65535\n"
                                       "deny 0-65535 0.0.0.0/0 0-65535\n",
                                       wan_interface(side),
                                       interface_name(side == NatSide::A ? "al" : "bl"),
                                       lan_of(side), lan_of(side));
  const std::filesystem::path log = folder_ / (r + "-miniupnpd.log");
  const std::filesystem::path started = folder_ / (r + "-miniupnpd.started");
  // The inner shell puts the daemon in the background and writes down its pid, as shell() reports
  // nothing but success. The single quotes leave `$!` to that inner shell. With -d the daemon
  // stays in the foreground of its job, so the pid is its own.
  if (!run_in(r, fmt::format("sh -c 'miniupnpd -d -4 -f {} -P {} > {} 2>&1 & echo $! > {}'",
                             config.string(), (folder_ / (r + "-miniupnpd.pid")).string(),
                             log.string(), started.string()))) {
    ADD_FAILURE() << "miniupnpd could not be started";
    return false;
  }
  int pid = 0;
  // The inner shell has ended by now, so the pid has been written. A file that cannot be read
  // leaves a value that is not positive.
  std::ifstream(started) >> pid;
  if (pid <= 0) {
    ADD_FAILURE() << "miniupnpd did not start";
    return false;
  }
  // Stored before the wait, so the destructor kills the daemon even if it never starts to listen.
  miniupnpd_pids_[side == NatSide::A ? 0 : 1] = pid;
  // A pid only shows that a process was started; the open port shows that it takes requests. On
  // failure the daemon's log goes into the message.
  if (!eventually([&] { return listens_for_natpmp(r); })) {
    std::ifstream said(log);
    ADD_FAILURE() << "miniupnpd did not start: " << said.rdbuf();
    return false;
  }
  return true;
}

bool NatTopology::restart_port_mapping_router(NatSide side) {
  int& pid = miniupnpd_pids_[side == NatSide::A ? 0 : 1];
  if (pid <= 0) {
    ADD_FAILURE() << "miniupnpd does not run on " << router(side);
    return false;
  }
  shell(fmt::format("kill {}", pid));
  // Cleared at once, so a restart that fails further down does not leave a pid that may later
  // belong to another process.
  pid = 0;
  const std::string& r = router(side);
  // The old socket has to be gone first, or the check in start_port_mapping_router could take the
  // old daemon for the new one.
  if (!eventually([&] { return !listens_for_natpmp(r); })) {
    ADD_FAILURE() << "miniupnpd did not stop";
    return false;
  }
  // Drops the mappings of the old daemon, as a rebooted router would. The chains themselves stay,
  // so the jumps to them remain valid, and so does the masquerade rule.
  for (const char* chain : {"miniupnpd", "prerouting_miniupnpd", "postrouting_miniupnpd"}) {
    if (!run_in(r, fmt::format("nft flush chain inet filter {}", chain))) {
      ADD_FAILURE() << "cannot flush " << chain;
      return false;
    }
  }
  return start_port_mapping_router(side);
}

// Reads the rules in the kernel instead of asking the daemon. The word before the number and the
// space after it make the match exact: 443 matches neither 4433 nor 1443.
bool NatTopology::router_maps_port(NatSide side, std::uint16_t port) const {
  return run_in(
      router(side),
      fmt::format("nft list chain inet filter prerouting_miniupnpd | grep -q 'dport {} '", port));
}

// Builds an argument list for starting a program without a shell, so the arguments need no
// quoting.
std::vector<std::string> NatTopology::command_in(const std::string& name,
                                                 std::vector<std::string> args) {
  std::vector<std::string> command = {ip_program(), "netns", "exec", name};
  command.insert(command.end(), std::make_move_iterator(args.begin()),
                 std::make_move_iterator(args.end()));
  return command;
}

// The outer shell parses `command`, so in `nft list ... | grep ...` only nft runs inside the
// namespace and grep runs outside it. Quote the whole with `sh -c` to keep all of it inside.
bool NatTopology::run_in(const std::string& name, const std::string& command) {
  return shell("ip netns exec " + name + " " + command);
}

} // namespace quorvel::transport::testing

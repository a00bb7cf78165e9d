#pragma once
// Two hosts, each behind a NAT router of its own, and an outside network between them: the
// scene of tests that make endpoints find each other across the kind of routers homes have.
//
//     host A 10.210.1.2 - 10.210.1.1 router A 11.203.1.2 -+
//                                                          +- outside 11.203.1.1, 11.203.2.1
//     host B 10.210.2.2 - 10.210.2.1 router B 11.203.2.2 -+
//
// Each router masquerades its host's traffic on its outside interface (nftables) and drops
// new connections that arrive from outside, as home routers do; the outside namespace routes
// between the routers and is where servers run (a relay). The outside addresses are not of a
// reserved range, which miniupnpd refuses as an external address; like every namespace here
// they lead nowhere off the machine.
//
// Needs root, iproute2 and nftables; `available()` says why not otherwise, for GTEST_SKIP.

#include "quorvel/base/ip_address.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::transport::testing {

enum class NatSide { A, B };

class NatTopology {
public:
  NatTopology();
  NatTopology(const NatTopology&) = delete;
  NatTopology& operator=(const NatTopology&) = delete;
  // Stops miniupnpd and deletes the namespaces.
  ~NatTopology();

  // Empty when the scene is up, else why it could not be made.
  const std::string& unavailable_reason() const { return unavailable_; }
  bool available() const { return unavailable_.empty(); }

  // The namespaces.
  const std::string& host(NatSide side) const { return side == NatSide::A ? host_a_ : host_b_; }
  const std::string& router(NatSide side) const {
    return side == NatSide::A ? router_a_ : router_b_;
  }
  const std::string& outside() const { return outside_; }

  // The host's own address, behind its router.
  static base::IpAddress host_address(NatSide side);
  // The router's outside address: where the host's packets seem to come from.
  static base::IpAddress public_address(NatSide side);
  // The outside namespace's address on router A's side (both routers reach it).
  static base::IpAddress outside_address();

  // Forwards UDP `port` of the router's outside address to the same port of its host, as an
  // operator sets up a port forward.
  bool forward_udp_port(NatSide side, std::uint16_t port);

  // Drops UDP between the two routers in the outside network (relay traffic still passes),
  // and lets it through again.
  bool block_udp_between_routers();
  bool unblock_udp_between_routers();

  // Starts miniupnpd (UPnP IGD and NAT-PMP) on the router of `side`, serving its host, and
  // waits until it answers NAT-PMP; false (with the reason in the test's log) when it did
  // not start. It stops with the topology.
  bool start_port_mapping_router(NatSide side);
  // Stops miniupnpd there, drops the forwards it made, and starts it again: a router that
  // restarted and forgot its mappings.
  bool restart_port_mapping_router(NatSide side);
  // Whether the router of `side` forwards `port` by a mapping miniupnpd made.
  bool router_maps_port(NatSide side, std::uint16_t port) const;

  // `args` run inside namespace `name` (for a program a test starts there).
  static std::vector<std::string> command_in(const std::string& name,
                                             std::vector<std::string> args);
  // Runs a shell command inside namespace `name`; true when it exited with 0.
  static bool run_in(const std::string& name, const std::string& command);

private:
  std::string interface_name(const char* suffix) const;
  std::string wan_interface(NatSide side) const;

  std::string tag_;
  std::string host_a_, router_a_, host_b_, router_b_, outside_;
  std::filesystem::path folder_;
  // miniupnpd on router A and B, when started.
  int miniupnpd_pids_[2] = {0, 0};
  std::string unavailable_;
};

} // namespace quorvel::transport::testing

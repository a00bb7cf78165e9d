#pragma once
// The private network's part of a serving pass in a network: the shared state of its packets,
// the forwarding of peers' conversations onto this machine's sockets (TCP answered by the
// kernel in a namespace of its own where this agent may make one), the packet pump with its
// link to the network service, and the handler of `quorvel/ip/1`.

#include "quorvel/agent/dispatch/agent.h"
#include "quorvel/agent/forwarding/subnet_forwarder.h"
#include "quorvel/agent/packets/packets_handler.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/ip_address.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <vector>

namespace quorvel::agent {

struct PrivateNetworkSetup {
  mesh::MeshNode node;
  mesh::DeviceKey key;
  Agent agent;
  // Also what the network's map is seen through.
  std::shared_ptr<mesh::RulesKeeper> keeper;
  // Where the network's map comes from.
  mesh::ControlPlaneAddress control;
  // Where the map is saved, for the next start and for `quorveld id`.
  std::filesystem::path state_folder;
  std::shared_ptr<Forwarder> forwarder;
  // Where this machine's private addresses are published.
  std::shared_ptr<base::WatchValue<std::vector<base::IpAddress>>> own_addresses;
  // The network service's pipe.
  std::filesystem::path net_pipe;
  // Where the namespace is made.
  boost::asio::any_io_executor blocking;
  // Where forwarded TCP's bytes are copied (`Flows::Setup::copying`).
  boost::asio::any_io_executor copying;
};

// Starts the pump and the kernel's TCP on `tasks`; gives the handler of `quorvel/ip/1`.
boost::asio::awaitable<std::shared_ptr<Packets>> start_private_network(PrivateNetworkSetup setup,
                                                                       base::StopSource& tasks);

} // namespace quorvel::agent

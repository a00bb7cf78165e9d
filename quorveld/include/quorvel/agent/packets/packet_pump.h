#pragma once
// The packet pump: the one long task of this machine's private network. It keeps the link to
// this computer's network service (which owns the adapter) asking for the network's adapter,
// hands every packet the adapter sends to the packet state, follows the signed rules (the
// network's address plan, who may reach what) and the map of the network (the addresses of
// the peers linked here), publishes this machine's own private
// addresses while the link works, and sweeps idle conversations, peers and links once a
// minute.

#include "quorvel/agent/flows/forwarded_flow.h"
#include "quorvel/agent/forwarding/subnet_forwarder.h"
#include "quorvel/agent/packets/packet_state.h"
#include "quorvel/agent/trust/trust.h"

#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/ip/pipes/net_messages.h"

#include "quorvel/base/clock.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::agent {

inline constexpr std::chrono::seconds PACKET_SWEEP_INTERVAL{60};
// "{}" is the network service's note or problem.
inline constexpr std::string_view PRIVATE_NETWORK_NOTE = "private network: {}";

struct PacketPumpSetup {
  std::shared_ptr<PacketState> state;
  // The network's address plan as the signed rules give it now (`network_info_of`).
  std::function<std::optional<PrivateNetworkInfo>()> read_network;
  std::shared_ptr<Forwarder> forwarder;
  // Outlives the pump.
  base::Clock* clock = nullptr;
  // The network service's pipe.
  std::filesystem::path net_pipe;
  // The ports this agent listens on; peers' UDP to them is dropped.
  std::vector<std::uint16_t> listening_ports;
  // The machine's public addresses, kept in the forwarder.
  ReadOwnAddresses read_own_addresses;
};

// The network's address plan under the signed rules that `keeper` holds, for this machine;
// none while there are no rules.
std::optional<PrivateNetworkInfo>
network_info_of(const mesh::RulesKeeper& keeper, const Trust& trust, const crypto::EndpointId& own);

// The adapter this machine asks the network service for.
ip::AdapterPlan adapter_plan_of(const PrivateNetworkInfo& network);

// Works the linked peers' addresses out again at every value of the state's map of the
// network, until its watch closes (at once without one); one of the pump's tasks, on the state's
// executor.
boost::asio::awaitable<void> follow_network_map(std::shared_ptr<PacketState> state);

// Runs until cancelled, on the packet state's executor; the link to the network service then
// lets its adapter go.
boost::asio::awaitable<void> run_packet_pump(PacketPumpSetup setup);

} // namespace quorvel::agent

#pragma once
// The agent's copy of its network's signed rules: the network's keeper (rules_keepers.h), the
// same one every device uses, with its log `signed_rules` in the state folder.
//
// A serving pass in a network starts it before anything else: it opens the keeper (loading the
// saved log), applies what the keeper holds to the Trust before the first peer comes, and then
// runs two tasks on it for the whole pass:
//
//     rules sync       keeps the rules in step with the control plane and with other devices;
//                      after each of its waits it looks for a `signed_rules` that was removed
//                      behind its back (`quorveld trust --reset`), forgets the rules then and
//                      takes the next version it hears of as a new start
//     rules apply      derives the Trust's rule-derived fields anew whenever the keeper changes,
//                      and every RULES_REAPPLY_INTERVAL
//
// The keeper lives in the process-wide table, so the control link, every handler and the next
// pass share it; the tasks end with the pass.

#include "quorvel/agent/trust/trust.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/proto/address.h"

#include "quorvel/base/runtime.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <vector>

namespace quorvel::agent {

// What the keeper of a serving pass starts from.
struct RulesKeeperSetup {
  // The pass's node; its endpoint id is this machine's.
  mesh::MeshNode node;
  mesh::DeviceKey key;
  mesh::ControlPlaneAddress control;
  std::filesystem::path state_folder;
  // Receives what the rules give on this machine.
  std::shared_ptr<Trust> trust;
  // What this machine offers, which the rules may approve; none offers nothing.
  std::shared_ptr<const base::WatchValue<std::vector<proto::Subnet>>> offers;
  std::shared_ptr<const base::WatchValue<bool>> exit_offered;
};

// Opens the network's keeper with the state folder (a log that cannot be used becomes its load
// note), applies its rules to the Trust once, and starts the rules sync and rules apply tasks
// under `tasks`, which stops them with the pass. Gives the keeper; never fails. `tasks` and the
// node's clock must outlive the tasks.
boost::asio::awaitable<std::shared_ptr<mesh::RulesKeeper>>
start_agent_rules_keeper(RulesKeeperSetup setup, base::StopSource& tasks);

} // namespace quorvel::agent

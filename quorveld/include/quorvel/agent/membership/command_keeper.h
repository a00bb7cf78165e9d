#pragma once
// The network's rules keeper as a short-lived command of the agent sees it: opened from the
// saved log of the state folder in a loop of its own, without a sync, so the command shows what
// this machine holds now.

#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/proto/endpoint_id.h"

#include <filesystem>
#include <memory>

namespace quorvel::agent {

// The keeper of `device` in the network of `control`, loaded from `state_folder`. Blocks.
std::shared_ptr<mesh::RulesKeeper>
open_keeper_of_command(const proto::EndpointId& device, const proto::EndpointId& control,
                       const std::filesystem::path& state_folder);

} // namespace quorvel::agent

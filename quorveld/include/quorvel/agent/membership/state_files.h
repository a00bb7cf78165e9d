#pragma once
// The agent's state files that concern its network, and leaving that network.
//
// A state folder is a member of a network while it holds a readable `control.toml`. Leaving
// removes it with the saved signed rules (the file and every keeper of the folder) and returns
// the process's post-quantum-only routing to undecided.

#include "quorvel/base/error.h"

#include <filesystem>

namespace quorvel::agent {

// Forgets the saved rules, clears the routing switch, then removes `control.toml`. Fails only
// when that file exists and cannot be removed (the system's error); the rules and the switch
// are forgotten by then.
base::Result<void> forget_membership(const std::filesystem::path& state_folder);

// Removes the signed-rules log of the folder and empties every keeper of this process whose
// folder names the same path, each waking its watchers once. Never fails. Blocks.
void forget_saved_rules(const std::filesystem::path& state_folder);

} // namespace quorvel::agent

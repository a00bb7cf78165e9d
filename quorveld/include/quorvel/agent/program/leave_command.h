#pragma once
// `quorveld leave`: the machine forgets its network. The membership goes first (a failure there
// ends the command); then, each failure ignored, what the network left behind: the control
// plane's peers and ports, the saved network map, and the network's HTTPS authorities in this
// computer's trust store together with the HTTPS folder. A running agent keeps its state until
// it is restarted.

#include "quorvel/sys/machine_authorities.h"

#include "quorvel/base/error.h"

#include <filesystem>
#include <functional>
#include <string_view>

namespace quorvel::agent {

// Leaves the network of `state_folder`, taking the recorded authorities out of `store`, and
// prints `LEFT_NETWORK_TEXT`. Blocks on the file system and on the store's update command.
base::Result<void> run_leave_command(const std::filesystem::path& state_folder,
                                     const sys::AuthorityFolder& store,
                                     const std::function<void(std::string_view)>& print);

} // namespace quorvel::agent

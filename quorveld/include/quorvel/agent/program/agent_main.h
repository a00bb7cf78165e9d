#pragma once
// What the agent does with a parsed command line: it chooses the state folder, prepares it
// where the command needs a protected one, and runs the command.

#include "quorvel/agent/command_line/command_line.h"

#include "quorvel/base/error.h"

#include <filesystem>
#include <string_view>

namespace quorvel::agent {

inline constexpr std::string_view ADMIN_FILES_REFUSED =
    "admin-files is only used by the agent on Linux and macOS";
inline constexpr std::string_view TRUSTED_TEXT = "trusted ";
inline constexpr std::string_view ALREADY_TRUSTED_TEXT = " was already trusted";
inline constexpr std::string_view LEFT_NETWORK_TEXT =
    "left the network; only devices in trusted_peers can connect now (restart the agent to "
    "apply)";

// "{}" is "--system " under `--system`, else nothing.
inline constexpr std::string_view NOT_IN_A_NETWORK_NOTE =
    "note: this agent is not in a network yet: `quorveld {}join <control> <key>`";

// The folder of this run: `state_dir` when given, else the service's folder with `--system`,
// else the user's. Fails with `NO_LOCAL_DATA_FOLDER` when the user has no data folder.
base::Result<std::filesystem::path> choose_state_folder(const Cli& cli);

// Runs `cli`'s command in `state_folder`, printing its results.
base::Result<void> run_cli_command(const Cli& cli, const std::filesystem::path& state_folder);

// The whole program after parsing: the exit status, with a failure printed as an error report
// on standard error.
int agent_main(const Cli& cli);

} // namespace quorvel::agent

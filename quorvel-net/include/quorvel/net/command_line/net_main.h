#pragma once
// What `quorvel_net` does with a parsed command line.

#include "quorvel/net/command_line/net_command_line.h"

#include "quorvel/base/error.h"

#include <chrono>
#include <filesystem>
#include <string_view>

namespace quorvel::net {

// How long the connections still running at the run's end get to close.
inline constexpr std::chrono::seconds RUNTIME_SHUTDOWN_GRACE{2};

inline constexpr std::string_view NET_LOG_TARGET = "quorvel_net";
inline constexpr std::string_view NET_LOG_FILE = "net.log";
inline constexpr std::string_view FAILURE_PREFIX = "quorvel-net: ";
inline constexpr std::string_view WARNING_PREFIX = "warning: ";

// Carries out the command and gives the process's exit status: 0, or 1 after a failure, which
// goes to standard error as "quorvel-net: " and its chain. A subcommand's answer goes to
// standard output. Only `run` and `helper run` log (the shared filter of QUORVEL_LOG; to
// `net.log` with `--log-file`, to `helper.log` as a service), after their folder is secured.
int net_main(const NetCli& cli);

// Undoes the network server's changes recorded in `state_dir`: the journal's, the kill switch
// included, then the authorities it added. Blocks.
base::Result<void> restore_system_settings(const std::filesystem::path& state_dir);

} // namespace quorvel::net

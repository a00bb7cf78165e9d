#pragma once
// What `quorvel_net` does with a parsed command line.

#include "quorvel/net/command_line/net_command_line.h"

#include <chrono>
#include <string_view>

namespace quorvel::net {

// How long the connections still running at the run's end get to close.
inline constexpr std::chrono::seconds RUNTIME_SHUTDOWN_GRACE{2};

inline constexpr std::string_view NET_LOG_TARGET = "quorvel_net";
inline constexpr std::string_view NET_LOG_FILE = "net.log";

// Sets up the log (the shared filter of QUORVEL_LOG; with `--log-file` also `net.log` in the
// state folder), then runs the command to its end, with `--service` under the shared service
// wrapper, and gives the process's exit status: 0, or 1
// after a failure, which is logged at ERROR with its whole chain.
int net_main(const RunCommand& command);

} // namespace quorvel::net

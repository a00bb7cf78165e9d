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
inline constexpr std::string_view SERVICE_STARTING = "STATUS=Starting";
inline constexpr std::string_view SERVICE_READY = "READY=1\nSTATUS=Serving";
inline constexpr std::string_view SERVICE_STOPPING = "STOPPING=1\nSTATUS=Stopping";

// Sets up the log (the shared filter of QUORVEL_LOG; with `--log-file` also `net.log` in the
// state folder), then runs the command to its end and gives the process's exit status: 0, or 1
// after a failure, which is logged at ERROR with its whole chain.
int net_main(const RunCommand& command);

} // namespace quorvel::net

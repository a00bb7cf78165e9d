#pragma once
// The two long-running roles of the agent: `run` in a terminal and `service-run` under the
// service manager. Both log to `<state>/logs/agent.log`, serve until SIGINT or SIGTERM (the
// terminal's Ctrl-C, the service manager's stop), and return once serving has shut down.
//
// Under the service manager the role reports, through its notification socket, "Starting"
// before it checks the state folder, "Running" (ready) once it serves, and "Stopped" at the
// end; a failure ends the process with status 1, so that the manager starts it again.

#include "quorvel/base/error.h"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace quorvel::agent {

// "{}" is why the service manager cannot be told.
inline constexpr std::string_view NOT_STARTED_AS_SERVICE = "not started as a service: {}";
// "{}" is the failure with its causes.
inline constexpr std::string_view SERVICE_FAILED = "service failed: {}";
// "{}" are the log's path and why it cannot be written.
inline constexpr std::string_view CANNOT_WRITE_LOG = "note: cannot write the log {}: {}";

inline constexpr std::string_view SERVICE_STARTING = "STATUS=Starting";
inline constexpr std::string_view SERVICE_RUNNING = "READY=1\nSTATUS=Running";
inline constexpr std::string_view SERVICE_FOLDER_REFUSED = "STATUS=Folder refused";
inline constexpr std::string_view SERVICE_STOPPED = "STOPPING=1\nSTATUS=Stopped";

// `run`: the log goes to the file and, when standard error is a terminal, there too; a log
// that cannot be opened is noted on standard error and serving goes on.
base::Result<void> run_agent(const std::filesystem::path& state_folder, std::uint64_t detach_grace);

// `service-run`: fails with NOT_STARTED_AS_SERVICE when the service manager did not start
// the program, and with the guard's error (after SERVICE_FOLDER_REFUSED) when the state
// folder is not safe. The log goes to the file only.
base::Result<void> run_agent_service(const std::filesystem::path& state_folder,
                                     std::uint64_t detach_grace);

} // namespace quorvel::agent

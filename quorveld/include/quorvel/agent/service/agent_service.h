#pragma once
// The agent as a background service named "quorveld": a systemd unit that starts the program
// with `service-run` on the chosen state folder, restarted after a failure. With `--system`
// it is a unit of the whole machine and runs as root; without, the person's own.

#include "quorvel/sys/service_unit.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::agent {

inline constexpr std::string_view AGENT_SERVICE_NAME = "quorveld";
inline constexpr std::string_view AGENT_SERVICE_DESCRIPTION =
    "Quorvel agent: shells, commands, files and the screen for your network";
// Printed before a machine-wide install; the last two lines begin with nine spaces.
inline constexpr std::string_view SYSTEM_SERVICE_WARNING =
    "warning: the system service runs as root.\n"
    "         Every client device in this machine's network gets that access.\n"
    "         Prefer the per-user service unless you need it, and trust only your own devices.";
inline constexpr std::string_view LOCATING_PROGRAM = "locating quorveld";

// The privileged network helper, beside the agent's own program.
inline constexpr std::string_view NETWORK_HELPER_PROGRAM = "quorvel_net";
// "{}" is why the helper could not set the adapter up.
inline constexpr std::string_view NETWORK_HELPER_NOTE =
    "note: this machine's private address does not answer, because its network adapter was not "
    "set up: {}";

// Where the services of one scope are kept and how they are controlled.
struct ServiceHost {
  std::filesystem::path unit_folder;
  sys::ServiceControl& control;
};

// The log file of an agent whose state is in `state_folder`.
std::filesystem::path agent_log_file(const std::filesystem::path& state_folder);

// The unit's definition for `program` serving `state_folder`.
sys::ServiceDefinition agent_service_definition(const std::filesystem::path& program,
                                                const std::filesystem::path& state_folder,
                                                std::uint64_t detach_grace);

// Writes the unit, has systemd read it, enables and starts it. Gives "installed and started
// quorveld", a line break and "log: " with the log file. Fails naming the step that failed.
base::Result<std::string> create_agent_service(const std::filesystem::path& program,
                                               const std::filesystem::path& state_folder,
                                               std::uint64_t detach_grace, sys::ServiceScope scope,
                                               const ServiceHost& host);

// Stops and disables the service, removes its unit and has systemd forget it. Gives "stopped and
// removed quorveld"; fails with "quorveld is not installed or not accessible: ..." when there is
// no unit.
base::Result<std::string> uninstall_agent_service(sys::ServiceScope scope, const ServiceHost& host);

// "quorveld: not installed", or "quorveld: " and the state (Running, Stopped, StartPending,
// StopPending).
base::Result<std::string> query_agent_service(sys::ServiceScope scope, const ServiceHost& host);

// Makes sure the privileged network helper beside `own_program` is installed, running it with
// "update" and "--or-install" and waiting for it. Gives the note to print when it could not be
// started (the start error) or ended with another status than 0 (its standard error, trimmed);
// none when it worked or there is no such program file. Blocks.
std::optional<std::string> ensure_network_helper(const std::filesystem::path& own_program);

} // namespace quorvel::agent

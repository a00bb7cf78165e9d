#pragma once
// This computer's agent as the app drives it: one `quorveld` command at a time through the
// program's own command line, always against the machine-wide agent, and the agent's state as
// the app can see it without rights of its own.
//
// The program runs with its input from /dev/null and both outputs read to their end; a run
// that is dropped (its task aborted) kills the program's whole process group. No time limit.

#include "quorvel/desktop/agent/agent_output.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view AGENT_SYSTEM_FLAG = "--system";
// The agent's state folder; only root reads inside it, but anyone sees whether it is there.
inline constexpr std::string_view AGENT_STATE_FOLDER = "/var/lib/quorveld";

// `program --system <arguments…>`: its standard output (bytes that are no UTF-8 replaced)
// when it exits with 0; else a failure whose message is `agent_failure_reason` of its error
// output. A program that cannot be started fails with "running <program>" over the system's
// error. A non-empty `input` is what the program reads on its standard input, for a secret
// that must not show on its command line.
boost::asio::awaitable<base::Result<std::string>>
run_agent_command(std::filesystem::path program, std::vector<std::string> arguments,
                  std::string input = {});

// The agent's service as `program --system service status` tells it, whatever its exit code.
// When its output holds no status: the reason in its error output, or, without one,
// AGENT_GAVE_NO_STATUS under AGENT_GAVE_NO_REASON.
boost::asio::awaitable<base::Result<ServiceState>>
query_agent_service(std::filesystem::path program);

struct LocalAgent {
  ServiceState service = ServiceState::NotInstalled;
  // Whether the agent's state folder is there (links followed).
  bool state_folder = false;
  friend bool operator==(const LocalAgent&, const LocalAgent&) = default;
};

// The service's state and whether `state_folder` (AGENT_STATE_FOLDER in the app) is a folder.
boost::asio::awaitable<base::Result<LocalAgent>>
read_local_agent(std::filesystem::path program,
                 std::filesystem::path state_folder = std::filesystem::path(AGENT_STATE_FOLDER));

} // namespace quorvel::desktop

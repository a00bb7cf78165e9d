#pragma once
// What the copy of the app started as root does with its one `AgentChange`: the `quorveld`
// commands, one after another, and the report that goes back to the app that started it.
//
//     On        [join -]  status  ["not in a network" ends it]  [uninstall]  install
//     Off       uninstall
//     Offer     subnet offer <network>       Withdraw   subnet withdraw <network>
//     Exit      exit offer | exit withdraw
//
// A command that fails ends the change; what the commands already did stays done.

#include "quorvel/desktop/agent/agent_change.h"
#include "quorvel/desktop/agent/reply_report.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view AGENT_PROGRAM_MISSING = "quorveld is missing";
inline constexpr std::string_view COULD_NOT_JOIN = "This computer could not join the network";
inline constexpr std::string_view NOT_IN_A_NETWORK_YET =
    "This computer is not in a network yet. It needs a machine ticket.";
inline constexpr std::string_view SERVICE_COULD_NOT_START = "The service could not be started";
// What the agent's `service status` says while it has no network.
inline constexpr std::string_view AGENT_NOT_IN_A_NETWORK = "not in a network";

// Makes `change` with the agent program `program` (none when it is not next to the app: fails
// with AGENT_PROGRAM_MISSING before any command runs). Fails with the texts above over the
// command's own failure where a step names one, else with the command's failure.
boost::asio::awaitable<base::Result<void>>
make_agent_change(std::optional<std::filesystem::path> program, AgentChange change);

// The report of a change's outcome: exactly "ok", or the failure with its causes after ": ".
std::string agent_change_report(const base::Result<void>& outcome);

// Where the report goes: the reply pipe's folder and the account that must own the pipe.
struct ReplyPlace {
  std::filesystem::path folder;
  uid_t person = 0;
};

// The person's place that `reply_account` names (PKEXEC_UID, else this process's account).
ReplyPlace standard_reply_place();

// Makes `change` and sends its report on the reply pipe `reply`. The result is the report's
// delivery, not the change's: a failed change whose report arrived is a success.
boost::asio::awaitable<base::Result<void>>
apply_agent_change(std::string reply, AgentChange change,
                   std::optional<std::filesystem::path> program, ReplyPlace place);

} // namespace quorvel::desktop

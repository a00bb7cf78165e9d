#pragma once
// The row of a machine's panel that says under which account commands and terminals run there:
// the heading and the choice of the machine's own use (the wider choice, the agent's own
// account, or one of the network's accounts). A new choice becomes one change of the run-as
// setting for that machine, started by the page in the accounts section's slot.
//
// Window thread only.

#include "quorvel/desktop/kit/choice_lists.h"
#include "quorvel/desktop/run_as/run_as_section.h"

#include "quorvel/proto/run_as_policy.h"

#include <optional>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view COMMANDS_RUN_AS = "Commands and terminals run as";

// The machine's own choice for commands in general: its use of the machine's scope without
// programs, `FollowWider` when there is none.
kit::RunAsChoice machine_run_as_choice(const proto::RunAsPolicy& policy,
                                       const proto::EndpointId& machine);

// The change that makes `choice` the machine's own: `FollowWider` removes the use.
proto::RunAsEdit machine_run_as_edit(const proto::EndpointId& machine,
                                     const kit::RunAsChoice& choice);

// The heading and the choice; enabled once the setting is loaded and no change of it runs. A
// new choice that differs from the present one is what the page is to start.
std::optional<RunAsStart> show_command_account_row(const RunAsPageState& run_as,
                                                   const proto::Device& machine);

} // namespace quorvel::desktop

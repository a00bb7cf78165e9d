#pragma once
// The uses of the accounts-for-commands policy that belong to machines, as machines leave, and
// how the checks of that policy name a machine.

#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/device.h"
#include "quorvel/proto/run_as_policy.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

// Removes, keeping the order of the rest, every use for one machine whose machine is among
// `machines`.
void drop_run_as_entries_of_machines(std::vector<proto::RunAsUse>& uses,
                                     std::span<const proto::EndpointId> machines);

// How a machine that is no longer in the network is named.
inline constexpr std::string_view MACHINE_THAT_IS_GONE = "a machine that is gone";

// The name of the first of `members` with the id `machine`, else `MACHINE_THAT_IS_GONE`.
std::string machine_name_or_gone(std::span<const Member> members, const proto::EndpointId& machine);

} // namespace quorvel::mesh

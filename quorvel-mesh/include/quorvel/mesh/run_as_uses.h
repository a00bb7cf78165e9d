#pragma once
// The uses of the accounts-for-commands policy that belong to machines, as machines leave.

#include "quorvel/proto/device.h"
#include "quorvel/proto/run_as_policy.h"

#include <span>
#include <vector>

namespace quorvel::mesh {

// Removes, keeping the order of the rest, every use for one machine whose machine is among
// `machines`.
void drop_run_as_entries_of_machines(std::vector<proto::RunAsUse>& uses,
                                     std::span<const proto::EndpointId> machines);

} // namespace quorvel::mesh

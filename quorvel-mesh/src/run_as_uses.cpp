/*
 * Removes from the list, in place, the uses whose scope is one of the given machines; uses with
 * another kind of scope stay, and an empty machine list removes nothing.
 */
#include "quorvel/mesh/run_as_uses.h"

#include <algorithm>

namespace quorvel::mesh {

void drop_run_as_entries_of_machines(std::vector<proto::RunAsUse>& uses,
                                     std::span<const proto::EndpointId> machines) {
  std::erase_if(uses, [&](const proto::RunAsUse& use) {
    const auto* machine = std::get_if<proto::RunAsScope::Machine>(&use.scope.value);
    return machine != nullptr &&
           std::find(machines.begin(), machines.end(), machine->id) != machines.end();
  });
}

} // namespace quorvel::mesh

/*
 * Resolves references to machines by id: one function erases the run-as uses scoped to the given
 * machines, the other finds a machine's name, or a fixed text when no member has the id.
 */
#include "quorvel/mesh/rules/run_as_uses.h"

#include <algorithm>

namespace quorvel::mesh {

void drop_run_as_entries_of_machines(std::vector<proto::RunAsUse>& uses,
                                     std::span<const proto::EndpointId> machines) {
  std::erase_if(uses, [&](const proto::RunAsUse& use) {
    const auto* machine = std::get_if<proto::RunAsScope::Machine>(&use.scope.value);
    // A use with another kind of scope gives null here and is kept.
    return machine != nullptr &&
           std::find(machines.begin(), machines.end(), machine->id) != machines.end();
  });
}

std::string machine_name_or_gone(std::span<const Member> members,
                                 const proto::EndpointId& machine) {
  const auto found = std::find_if(members.begin(), members.end(),
                                  [&](const Member& member) { return member.id == machine; });
  return found != members.end() ? found->name : std::string(MACHINE_THAT_IS_GONE);
}

} // namespace quorvel::mesh

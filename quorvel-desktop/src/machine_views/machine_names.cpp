#include "quorvel/desktop/machine_views/machine_names.h"

namespace quorvel::desktop {

std::string machine_name_or_gone(std::span<const MachineRecord> machines,
                                 const proto::EndpointId& id) {
  for (const MachineRecord& machine : machines) {
    if (machine.id == id) {
      return machine.name;
    }
  }
  return std::string(MACHINE_GONE);
}

} // namespace quorvel::desktop

#pragma once
// The name of a machine by its id, among the machines a page knows.

#include "quorvel/proto/endpoint_id.h"

#include <span>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view MACHINE_GONE = "a machine that is gone";

struct MachineRecord {
  proto::EndpointId id;
  std::string name;
};
// The name of the first machine with `id`, else MACHINE_GONE.
std::string machine_name_or_gone(std::span<const MachineRecord> machines,
                                 const proto::EndpointId& id);

} // namespace quorvel::desktop

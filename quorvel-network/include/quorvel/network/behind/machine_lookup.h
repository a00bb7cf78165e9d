#pragma once
// The lookup that the names-behind table asks machines with: a question on
// `quorvel/behind/1` through this device's node, given up after 5 s.

#include "quorvel/network/behind/behind_table.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/base/clock.h"

#include <chrono>
#include <string_view>

namespace quorvel::network {

inline constexpr std::chrono::seconds MACHINE_LOOKUP_TIME{5};
inline constexpr std::string_view MACHINE_DID_NOT_ANSWER_IN_TIME =
    "the machine did not answer in time";

// Asks through `node`, proving `key`'s post-quantum key, with the 5 s on `clock`.
BehindLookup look_up_behind_machine(mesh::MeshNode node, mesh::DeviceKey key, base::Clock& clock);

} // namespace quorvel::network

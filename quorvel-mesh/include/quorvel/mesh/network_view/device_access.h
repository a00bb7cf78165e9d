#pragma once
// How a device record shows what the access rules let one device do on another
// (rules/access/effective_access.h adds it up).

#include "quorvel/proto/permissions.h"

#include <optional>
#include <string>

namespace quorvel::mesh {

// A set as a device record's `access` carries it: the names of the permissions, "exec" first,
// joined by ", "; none for the empty set.
std::optional<std::string> device_access_text(proto::Permissions access);

} // namespace quorvel::mesh

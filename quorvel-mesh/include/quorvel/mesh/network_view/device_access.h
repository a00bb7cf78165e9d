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

// The set a record's `access` text names, read back: the words of `device_access_text`,
// separated by commas and white space; words it does not know are skipped, and no text is
// the empty set.
proto::Permissions device_access_set(const std::optional<std::string>& text);

} // namespace quorvel::mesh

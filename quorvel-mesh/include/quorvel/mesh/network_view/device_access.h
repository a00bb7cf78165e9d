#pragma once
// What the access rules let one device do on another, and how a device record shows it.

#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/permissions.h"

#include <optional>
#include <span>
#include <string>

namespace quorvel::mesh {

// The seven permissions of every rule whose `from` side takes in `from` and whose `to` side
// takes in `to`, together; bits beyond the seven are dropped.
proto::Permissions access_between(std::span<const proto::Rule> rules, const proto::Device& from,
                                  const proto::Device& to);

// A set as a device record's `access` carries it: the names of the permissions, "exec" first,
// joined by ", "; none for the empty set.
std::optional<std::string> device_access_text(proto::Permissions access);

// The set a record's `access` text names, read back: the words of `device_access_text`,
// separated by commas and white space; words it does not know are skipped, and no text is
// the empty set.
proto::Permissions device_access_set(const std::optional<std::string>& text);

} // namespace quorvel::mesh

#pragma once
// Making the tables that the signed rules govern say what a newly stored version says.

#include "store/sqlite_connection.h"

#include "quorvel/control/store/store_error.h"

#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/proto/device.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorvel::control::detail {

// Rewrites people, blocked addresses, devices with their tags and host numbers, access and port
// rules, the network's approval, age-limit and range settings, its DNS settings and its join
// keys after `next`, the version being stored; `previous` is the version it follows, or null
// for the network's first. Runs inside the caller's transaction, which rolls back on a failure:
// `Invalid` "the list of people ..." for a version without its directory, `Invalid` with the
// serialiser's message for DNS settings that cannot be written, or `Db` (two members with one
// name among them).
base::Result<void> apply_signed_rules_to_tables(SqliteConnection& tx, std::string_view network,
                                                const mesh::Known* previous,
                                                const mesh::Known& next, std::uint64_t now_ms);

} // namespace quorvel::control::detail

#pragma once
// Writing rows of the `rules` table.

#include "store/sqlite_connection.h"

#include "quorvel/control/store/rule_rows.h"
#include "quorvel/control/store/store_error.h"

#include <cstdint>
#include <string_view>

namespace quorvel::control::detail {

// The permission bits of every permission: exec, shell, read, write, screen, device, usb.
inline constexpr std::uint8_t ALL_PERMISSIONS = 127;

// Inserts a rule row; the new row id. Nothing is checked here: the callers' checks come first.
base::Result<std::int64_t> insert_rule_row(SqliteConnection& conn, std::string_view network,
                                           const RuleRow& row);

// Inserts an access rule between two sides in their text form; the new row id.
base::Result<std::int64_t> insert_access_rule(SqliteConnection& conn, std::string_view network,
                                              std::string_view from, std::string_view to,
                                              std::uint8_t allow);

// Deletes the rule row with that id, of whichever kind.
base::Result<void> delete_rule_row(SqliteConnection& conn, std::uint64_t id);

} // namespace quorvel::control::detail

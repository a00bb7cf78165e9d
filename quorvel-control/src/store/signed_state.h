#pragma once
// Whether a network's rules are signed, and the refusal of changes the control plane may then
// not make itself.

#include "store/sqlite_connection.h"

#include "quorvel/control/store/store_error.h"

#include <string_view>

namespace quorvel::control::detail {

// The network has a row in `trust`.
base::Result<bool> has_signed_rules(SqliteConnection& conn, std::string_view network);

// Nothing for a network without signed rules; `Invalid` with `SIGNED_RULES_REFUSAL` for one
// with them. Callers ask before they change anything.
base::Result<void> refuse_if_signed(SqliteConnection& conn, std::string_view network);

} // namespace quorvel::control::detail

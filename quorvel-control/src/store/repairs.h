#pragma once
// The repairs that bring rows written by older versions of the control plane up to date, run
// at every opening after the columns are in place. Each finds nothing to do, or does its work
// once: two leave a marker in `settings`, the others look only at rows still unrepaired. Each
// commits its change together with its marker, so a repair is done whole or not at all.

#include "store/sqlite_connection.h"

#include "quorvel/control/store/random_hex.h"
#include "quorvel/control/store/store_error.h"

#include <string_view>

namespace quorvel::control::detail {

// Marker of a network's first rule (followed by the network id), and of the Screen permission
// added to old rules. Both hold "1".
inline constexpr std::string_view FIRST_RULE_MARKER_PREFIX = "rules_init:";
inline constexpr std::string_view SCREEN_MARKER = "rules_screen";
inline constexpr std::string_view MARKER_VALUE = "1";

// Runs the repairs in order: the first access rule of older networks, the Screen permission
// of old rules, the cleaning of stored device descriptions, and address ranges and host
// numbers where they are missing. The first failure ends them with its error, leaving the
// earlier repairs done.
base::Result<void> run_repairs(SqliteConnection& conn, const RandomSource& random);

} // namespace quorvel::control::detail

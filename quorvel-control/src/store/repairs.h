#pragma once
// The repairs that bring rows written by older versions of the control plane up to date, run
// at every opening after the columns are in place. Each finds nothing to do, or does its work
// once: two leave a marker in `settings`, the others look only at rows still unrepaired.

#include "store/connection.h"

#include "quorvel/control/store_error.h"

namespace quorvel::control::detail {

// Marker prefix of the first rule of a network (followed by the network id), and the marker
// of the Screen permission added to old rules. Both hold "1".
inline constexpr std::string_view FIRST_RULE_MARKER_PREFIX = "rules_init:";
inline constexpr std::string_view SCREEN_MARKER = "rules_screen";

// Runs the repairs in order; the first failure ends them with its error, leaving the earlier
// repairs done.
StoreResult<void> run_repairs(Connection& conn);

} // namespace quorvel::control::detail

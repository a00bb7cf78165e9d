#pragma once
// Where each kind of control request goes: a table by kind index, from 0 `Join` to 34
// `ReportNow`.
//
// Each service puts its handlers into the table in control_routes.cpp, one line per kind.

#include "quorvel/control/server/control_call.h"

#include <array>

namespace quorvel::control {

// The route of each kind, by kind index.
const std::array<ControlRoute, CONTROL_REQUEST_KIND_COUNT>& control_routes();

} // namespace quorvel::control

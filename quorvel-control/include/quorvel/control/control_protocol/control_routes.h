#pragma once
// Where each kind of control request goes, from `Join` to `ReportNow`.
//
// Each service puts its handlers into the visit in control_routes.cpp, one line per kind, so
// that a kind without a route does not compile.

#include "quorvel/control/server/control_call.h"

#include "quorvel/proto/control_request.h"

namespace quorvel::control {

// The route of `request`'s kind.
ControlRoute control_route(const proto::ControlRequest& request);

} // namespace quorvel::control

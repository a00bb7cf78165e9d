#pragma once
// Whether a network's devices report their connection halves, and whether the log of
// connection changes is kept: as its signed rules say when it has them, else as its `networks`
// row says.

#include "quorvel/control/store/store.h"
#include "quorvel/control/store/store_error.h"

#include "quorvel/proto/connection_map.h"

#include <string_view>

namespace quorvel::control {

// Fails with the errors of `load_known_rules`, or `Db` (also the "no rows" error for a network
// that is not there).
base::Result<proto::Reports> get_reports_setting(Store& store, std::string_view network);

} // namespace quorvel::control

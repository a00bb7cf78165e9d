#pragma once
// Where the events go, shared by the log's set-up and its file: the sinks of the process's one
// logger, replaced whole.

#include "quorvel/base/log.h"

#include <spdlog/common.h>

#include <vector>

namespace quorvel::base::log::detail {

// Standard error or standard output, coloured or not.
spdlog::sink_ptr standard_sink(Output output, bool colour);

// From now on every event goes to each of `sinks`, in order; `colour` when one of them colours
// the level.
void replace_sinks(std::vector<spdlog::sink_ptr> sinks, bool colour);

} // namespace quorvel::base::log::detail

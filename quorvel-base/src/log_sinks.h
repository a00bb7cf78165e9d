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
// the level. `descriptors` are the files the sinks write to.
void replace_sinks(std::vector<spdlog::sink_ptr> sinks, bool colour, LogDescriptors descriptors);

// The log file at `from` was moved aside and goes on at `to`; called before `from` is closed.
void on_log_file_reopened(int from, int to);

} // namespace quorvel::base::log::detail

#pragma once
// Where the agent's log events go: standard error, filtered by `SPDLOG_LEVEL` or, without it,
// by the agent's default filter. `run` and the service add a log file of their own.

#include <string_view>

namespace quorvel::agent {

// The log filter when `SPDLOG_LEVEL` is not set.
inline constexpr std::string_view AGENT_DEFAULT_LOG_FILTER =
    "error,quorveld=info,quorvel_mesh=warn";

// Events from now on go to standard error, filtered by `SPDLOG_LEVEL` or the agent's default.
void init_agent_logging(bool colour);

} // namespace quorvel::agent

/*
 * Sets up the agent's logging on standard error, with a default filter, SPDLOG_LEVEL as the filter
 * variable and colour as the caller chooses.
 */
#include "quorvel/agent/runtime/agent_logging.h"

#include "quorvel/base/log.h"

#include <string>

namespace quorvel::agent {

void init_agent_logging(bool colour) {
  base::log::LogSetup setup;
  setup.default_filter = std::string(AGENT_DEFAULT_LOG_FILTER);
  setup.filter_variable = "SPDLOG_LEVEL";
  setup.output = base::log::Output::StandardError;
  setup.colour = colour;
  setup.quiet_about_variable = true;
  base::log::init(setup);
}

} // namespace quorvel::agent

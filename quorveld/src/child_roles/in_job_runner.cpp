#include "quorvel/agent/child_roles/in_job_runner.h"

#include "quorvel/agent/child_roles/child_roles.h"
#include "quorvel/agent/commands/command_plan.h"

#include "quorvel/sys/command_words.h"
#include "quorvel/sys/contained_command.h"

#include <fmt/format.h>

namespace quorvel::agent {

int run_command_in_job(const std::string& line, const std::optional<std::string>& cwd,
                       bool /*terminal*/) {
  base::Result<std::vector<std::string>> words = sys::split_command_line(line);
  if (!words) {
    sys::report_runner_failure(
        fmt::format(fmt::runtime(COMMAND_NOT_STARTED), words.error().message()));
    return CHILD_START_FAILED_STATUS;
  }
  sys::ContainedRun run = sys::run_contained_command(*words, cwd);
  if (run.start_failure) {
    sys::report_runner_failure(fmt::format(fmt::runtime(COMMAND_NOT_STARTED), *run.start_failure));
    return CHILD_START_FAILED_STATUS;
  }
  return run.status->code_or_signal();
}

} // namespace quorvel::agent

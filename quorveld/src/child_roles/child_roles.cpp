#include "quorvel/agent/child_roles/child_roles.h"

#include "quorvel/agent/child_roles/in_job_runner.h"
#include "quorvel/agent/commands/command_plan.h"

#include "quorvel/account/account_logon.h"

#include "quorvel/screen/screen_helper.h"

#include "quorvel/sys/child_process.h"

#include "quorvel/base/error.h"

#include <fmt/format.h>

#include <cstdio>

namespace quorvel::agent {

namespace {

// The line of `--line`, else the one the agent handed over the status channel.
std::optional<std::string> line_of(const std::optional<std::string>& given) {
  return given ? given : sys::read_runner_input();
}

} // namespace

int run_screen_helper(const ScreenHelperCommand& command) {
  auto ended =
      screen::run_screen_helper({command.view_only, command.monitor}, screen::real_helper_parts());
  if (ended) {
    return 0;
  }
  base::print_error_report(ended.error());
  return 1;
}

int run_in_job(const InJobCommand& command) {
  std::optional<std::string> line = line_of(command.line);
  if (!line) {
    sys::report_runner_failure(fmt::format(fmt::runtime(COMMAND_NOT_STARTED), NO_LINE_GIVEN));
    return CHILD_START_FAILED_STATUS;
  }
  return run_command_in_job(*line, command.cwd, command.terminal);
}

int run_as_account(const AsAccountCommand& command, const std::filesystem::path& state_folder) {
  std::optional<std::string> line = line_of(command.line);
  if (!line) {
    sys::report_runner_failure(
        fmt::format("{}{}: {}", CANNOT_RUN_AS, command.account,
                    fmt::format(fmt::runtime(COMMAND_NOT_STARTED), NO_LINE_GIVEN)));
    return CHILD_START_FAILED_STATUS;
  }
  account::AsAccountOutcome outcome = account::start_command_as_account(account::AsAccountRun{
      .state_dir = state_folder,
      .account = account::AccountRecord{.password = command.password,
                                        .account = command.account,
                                        .name = command.name,
                                        .version = command.version},
      .cwd = command.cwd,
      .terminal = command.terminal,
      .line = std::move(*line),
  });
  if (outcome.failure) {
    sys::report_runner_failure(
        fmt::format("{}{}: {}", CANNOT_RUN_AS, command.account, *outcome.failure));
    return CHILD_START_FAILED_STATUS;
  }
  return *outcome.status;
}

} // namespace quorvel::agent

#include "quorvel/agent/child_roles/child_roles.h"

#include "quorvel/agent/child_roles/in_job_runner.h"

#include "quorvel/account/account_logon.h"

#include "quorvel/screen/screen_helper.h"

#include "quorvel/sys/child_process.h"

#include "quorvel/base/error.h"

#include <fmt/format.h>

#include <cstdio>

namespace quorvel::agent {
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
  return run_command_in_job(command.line, command.cwd, command.terminal);
}

int run_as_account(const AsAccountCommand& command, const std::filesystem::path& state_folder) {
  account::AsAccountOutcome outcome = account::start_command_as_account(account::AsAccountRun{
      .state_dir = state_folder,
      .account = account::AccountRecord{.password = command.password,
                                        .account = command.account,
                                        .name = command.name,
                                        .version = command.version},
      .cwd = command.cwd,
      .terminal = command.terminal,
      .line = command.line,
  });
  if (outcome.failure) {
    sys::report_runner_failure(
        fmt::format("{}{}: {}", CANNOT_RUN_AS, command.account, *outcome.failure));
    return CHILD_START_FAILED_STATUS;
  }
  return *outcome.status;
}

} // namespace quorvel::agent

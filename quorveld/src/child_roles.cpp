#include "quorvel/agent/child_roles.h"

#include "quorvel/agent/agent_main.h"
#include "quorvel/agent/commands/in_job_runner.h"
#include "quorvel/agent/printed_texts.h"

#include <fmt/format.h>

#include <cstdio>

namespace quorvel::agent {
namespace {

// The one place where a child role that this build lacks fails; each role's own code
// replaces its line below.
int role_not_in_this_build(std::string_view role, int status) {
  const base::Error error(fmt::format(NOT_IN_THIS_BUILD, role), base::ErrorKind::Unsupported);
  for (const std::string& line : error_report_lines(error)) {
    fmt::print(stderr, "{}\n", line);
  }
  return status;
}

} // namespace

int run_screen_helper(const ScreenHelperCommand& /*command*/) {
  return role_not_in_this_build("screen-helper", 1);
}

int run_in_job(const InJobCommand& command) {
  return run_command_in_job(command.line, command.cwd, command.terminal);
}

int run_as_account(const AsAccountCommand& /*command*/,
                   const std::filesystem::path& /*state_folder*/) {
  return role_not_in_this_build("as-account", CHILD_START_FAILED_STATUS);
}

} // namespace quorvel::agent

#pragma once
// The agent's hidden `in-job` runner: runs one command line so that its whole process tree
// ends with it (sys/contained_command.h), as the agent's own account.

#include <optional>
#include <string>

namespace quorvel::agent {

// Runs `line` (shell-quoted words) in `cwd`. With `terminal` the command shares the runner's
// terminal; otherwise the runner's pipes, which is the same on this system. Gives the
// command's exit status (128 plus the signal's number for one killed by a signal), or
// CHILD_START_FAILED_STATUS after writing "the command could not be started: <reason>" to
// standard error and the agent's status pipe.
int run_command_in_job(const std::string& line, const std::optional<std::string>& cwd,
                       bool terminal);

} // namespace quorvel::agent

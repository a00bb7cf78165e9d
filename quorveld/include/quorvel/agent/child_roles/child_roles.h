#pragma once
// The hidden roles in which the agent starts copies of itself: the screen helper inside a
// person's session, a command inside its own process group (`in-job`), and a command under
// another account (`as-account`). Each runs at once, without logging or an asynchronous
// runtime, and its result is the process's exit status.

#include "quorvel/agent/command_line/command_line.h"

#include <filesystem>
#include <string_view>

namespace quorvel::agent {

// The status of `in-job` and `as-account` when their account cannot be resolved or their
// command cannot be started.
inline constexpr int CHILD_START_FAILED_STATUS = 1364590593;
// Written before the account text and the failure, on one line of standard error.
inline constexpr std::string_view CANNOT_RUN_AS = "cannot run as ";
// Why a runner started without `--line` and without a status channel has nothing to run.
inline constexpr std::string_view NO_LINE_GIVEN = "no --line and no status channel to read it on";

// 0 when the helper ran to its end, 1 after printing its failure.
int run_screen_helper(const ScreenHelperCommand& command);
// The command's own exit status, or CHILD_START_FAILED_STATUS.
int run_in_job(const InJobCommand& command);
// The command's own exit status, or CHILD_START_FAILED_STATUS.
int run_as_account(const AsAccountCommand& command, const std::filesystem::path& state_folder);

} // namespace quorvel::agent

#pragma once
// The process main of the app. After the command line it takes exactly one of five roads:
//
//     --agent-change with --agent-reply   the copy started as root changes the agent, reports
//     --print-id                          prints this device's endpoint id
//     --quit                              makes the running app quit, waits for the lock
//     the lock is held by a running app   hands this start's wishes to it over its pipe
//     otherwise                           takes the lock, binds the node, runs the app
//
// Exit statuses: 0 for success (a hand-off to the running app included), 1 for an error
// ("Error: " and its chain of causes on standard error), 2 for a command-line error.

#include "quorvel/desktop/instance/app_pipe_line.h"
#include "quorvel/desktop/start/command_line.h"

#include "quorvel/base/error.h"

#include <chrono>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr int LOCK_ATTEMPTS = 50;
inline constexpr int QUIT_ATTEMPTS = 80;
inline constexpr std::chrono::milliseconds ATTEMPT_PAUSE{100};

inline constexpr std::string_view STILL_RUNNING = "Quorvel is still running";
// Before the reason why no folder of the person's own could hold the app's pipe.
inline constexpr std::string_view NO_PLACE_FOR_THE_PIPE =
    "Quorvel cannot make sure that it runs only once";
// A process holds the lock but does not take this start's wishes: a second app beside it
// would share its device key and race it on every state file.
inline constexpr std::string_view RUNNING_BUT_NOT_ANSWERING =
    "Quorvel is already running but does not answer";

// What this start asks of an app that already runs: `Open` for each `--open` value in order,
// then `Page` for `--page`, and `Show` when nothing else is asked and `--hidden` is absent.
std::vector<AppPipeLine> start_pipe_lines(const Cli& cli);

// The road of `cli`, to its end.
base::Result<void> run_desktop_main(const Cli& cli);

// Parses the arguments and runs the road; gives the exit status.
int desktop_main(int argc, const char* const* argv);

} // namespace quorvel::desktop

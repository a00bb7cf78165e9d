// What the agent hands its runners on their status channel: the largest command a request may
// hold, handed without waiting for the runner to read it, and read back whole by a runner that
// starts reading only once the agent has let go of its end.

#include "quorvel/sys/child_process.h"
#include "quorvel/sys/command_words.h"
#include "quorvel/sys/pseudo_terminal.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::sys {
namespace {

// 256 words of 16 KiB, as a request may hold: 4 MiB, far more than a socket's buffer.
std::string largest_runner_input() {
  return quote_command_line(std::vector<std::string>(256, std::string(16384, 'w')));
}

// A started runner, and on a pseudo-terminal the terminal's other side, which it keeps open:
// once that side closes the terminal hangs up and `cat` ends by itself.
struct StartedRunner {
  ChildProcess process;
  FileDescriptor terminal;
};

struct RunnerStart {
  const char* name;
  // Starts `cat` as the runner: it reads its standard input and never its status channel.
  std::function<base::Result<StartedRunner>(const std::string& input)> start;
};

TEST(RunnerInput, StartingARunnerNeverWaitsForItToRead) {
  // The agent's loop once blocked until the runner had read its words, up to ten seconds.
  const RunnerStart starts[] = {
      {"a child process",
       [](const std::string& input) -> base::Result<StartedRunner> {
         auto spawned = ChildProcess::spawn({.program = "cat",
                                             .input = StandardInput::Pipe,
                                             .grouping = ProcessGrouping::OwnSession,
                                             .status = StatusPipe::Given,
                                             .status_input = input});
         if (!spawned) {
           return std::move(spawned.error());
         }
         return StartedRunner{std::move(*spawned), FileDescriptor(-1)};
       }},
      {"a program on a pseudo-terminal",
       [](const std::string& input) -> base::Result<StartedRunner> {
         auto started = start_on_pseudo_terminal(
             {.program = "cat", .term = "dumb", .cols = 80, .rows = 24, .status_input = input});
         if (!started) {
           return std::move(started.error());
         }
         return StartedRunner{std::move(started->process), std::move(started->terminal)};
       }},
  };
  const std::string input = largest_runner_input();
  for (const RunnerStart& start : starts) {
    SCOPED_TRACE(start.name);
    const auto began = std::chrono::steady_clock::now();
    base::Result<StartedRunner> runner = start.start(input);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(runner) << runner.error().chain_text();
    // Only a bound that fails a waiting start; starting takes milliseconds.
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_FALSE(runner->process.try_reap()) << "the runner ended before it was stopped";
    runner->process.kill_group();
    EXPECT_TRUE(runner->process.reap_blocking());
  }
}

TEST(RunnerInput, ARunnerReadsTheWholeInputOnceTheAgentLetGo) {
  const std::string input = largest_runner_input();
  base::Result<StatusChannel> channel = make_status_channel(input);
  ASSERT_TRUE(channel) << channel.error().chain_text();
  // Nobody has read yet; the agent's end goes before the runner begins.
  channel->agent = FileDescriptor(-1);
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    const int end = channel->runner.get();
    if (end != RUNNER_STATUS_FD && ::dup2(end, RUNNER_STATUS_FD) < 0) {
      ::_exit(2);
    }
    std::optional<std::string> got = read_runner_input();
    ::_exit(!got ? 3 : *got == input ? 0 : 4);
  }
  int raw = 0;
  ASSERT_EQ(::waitpid(runner, &raw, 0), runner);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0) << "2: no channel on its number, 3: nothing read, 4: other words";
}

} // namespace
} // namespace quorvel::sys

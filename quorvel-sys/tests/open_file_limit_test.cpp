/*
 * Checks that raising the soft RLIMIT_NOFILE takes it up to the hard limit, and that a shell
 * started on a pseudo-terminal afterwards still sees the soft limit from before the raise. Both
 * tests change the limit of the whole test process, so they record it first, lower the soft value
 * to a known 1024 and put the record back as their last step.
 */
#include "quorvel/sys/open_file_limit.h"
#include "quorvel/sys/pseudo_terminal.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <string>

namespace quorvel::sys {
namespace {

TEST(OpenFileLimit, IsRaisedToTheCeilingTheProcessMayReach) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 2048) {
    GTEST_SKIP() << "no finite ceiling above the default here";
  }
  rlimit lowered = before;
  // Only the soft value goes down, because a process without privileges cannot raise a lowered
  // hard limit again.
  lowered.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(raise_open_file_limit(), before.rlim_max);
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

// What a program on a pseudo-terminal writes until it ends.
std::string terminal_output(const std::string& script) {
  auto started =
      start_on_pseudo_terminal({.program = "/bin/sh", .arguments = {"-c", script}, .term = "dumb"});
  EXPECT_TRUE(started) << started.error().chain_text();
  std::string output;
  if (!started) {
    return output;
  }
  char buffer[256];
  ssize_t got = 0;
  // The program's end shows as an error once its side of the terminal is closed.
  while ((got = ::read(started->terminal.get(), buffer, sizeof buffer)) > 0) {
    output.append(buffer, static_cast<std::size_t>(got));
  }
  return output;
}

TEST(OpenFileLimit, ProgramsStartedForPeopleGetTheLimitTheServiceStartedWith) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 2048) {
    GTEST_SKIP() << "no finite ceiling above the default here";
  }
  rlimit lowered = before;
  lowered.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ASSERT_EQ(raise_open_file_limit(), before.rlim_max);
  // `-Sn` prints the soft limit, and the terminal's output processing turns the shell's newline
  // into "\r\n".
  EXPECT_EQ(terminal_output("ulimit -Sn"), "1024\r\n");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

} // namespace
} // namespace quorvel::sys

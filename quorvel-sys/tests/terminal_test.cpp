/*
 * Checks is_terminal against a pipe and a pseudo-terminal, and write_text with a text too long for
 * one write into a pipe.
 */
#include "quorvel/sys/terminal.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace quorvel::sys {
namespace {

TEST(Terminal, TellsAConsoleFromAPipe) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_FALSE(is_terminal(pipe_fds[1]));

  int leader = -1, follower = -1;
  ASSERT_EQ(::openpty(&leader, &follower, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(is_terminal(follower));

  // A text longer than a pipe takes at once still arrives whole.
  std::string text(200'000, 'x');
  std::string received;
  // The reader must run beside the writer: a Linux pipe holds 65536 bytes by default, so writing
  // 200,000 with nobody reading would block for good.
  std::thread reader([&] {
    char buffer[65536];
    while (received.size() < text.size()) {
      ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (got <= 0) {
        return;
      }
      received.append(buffer, static_cast<std::size_t>(got));
    }
  });
  EXPECT_TRUE(write_text(pipe_fds[1], text));
  reader.join();
  EXPECT_EQ(received, text);

  for (int fd : {pipe_fds[0], pipe_fds[1], leader, follower}) {
    ::close(fd);
  }
}

} // namespace
} // namespace quorvel::sys

// A program started with a socket on its standard input talks with its caller both ways there,
// gets no other descriptor of the caller's, and runs on until it is waited for.

#include "quorvel/sys/socket_program.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace quorvel::sys {
namespace {

std::string read_all(int fd) {
  std::string text;
  char buffer[256];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

TEST(SocketProgram, TheProgramAnswersOnItsStandardInputAndHoldsNothingElseOfTheCallers) {
  // A descriptor of the caller's without close-on-exec, as a library may leave one.
  const int stray = ::dup(STDERR_FILENO);
  ASSERT_GE(stray, 3);
  const std::string script = "read line; if [ -e /proc/$$/fd/" + std::to_string(stray) +
                             " ]; then held=held; else held=none; fi; "
                             "echo \"got $line, $held\" >&0; exit 3";
  auto started = SocketProgram::start("/bin/sh", {"-c", script});
  ASSERT_TRUE(started) << started.error().chain_text();
  std::optional<FileDescriptor> socket = started->take_socket();
  ASSERT_TRUE(socket);
  EXPECT_FALSE(started->take_socket());
  ASSERT_EQ(::write(socket->get(), "hello\n", 6), 6);
  ::shutdown(socket->get(), SHUT_WR);
  EXPECT_EQ(read_all(socket->get()), "got hello, none\n");
  auto ended = started->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, (ExitStatus{3, std::nullopt}));
  ::close(stray);
}

TEST(SocketProgram, AProgramThatIsNotThereDoesNotStart) {
  auto started = SocketProgram::start("/nonexistent/qv-elevate", {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), base::ErrorKind::NotFound);
}

} // namespace
} // namespace quorvel::sys

// Children start with standard input, output and error alone, whatever the parent holds open
// without close-on-exec: each way of starting a program lists its descriptors with
// `ls /proc/self/fd`, while this process holds a file, a socket and a pipe that it opened
// inheritable.

#include "quorvel/sys/child_process.h"
#include "quorvel/sys/program_run.h"
#include "quorvel/sys/pseudo_terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>

namespace quorvel::sys {
namespace {

// Everything `fd` gives until its end (a pty's end is EIO once the program is gone).
std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// The descriptor numbers of an `ls /proc/self/fd` listing, one a line (a pty adds "\r").
std::set<std::string> numbers_of(const std::string& listing) {
  std::set<std::string> numbers;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (!line.empty()) {
      numbers.insert(line);
    }
  }
  return numbers;
}

const std::vector<std::string> LISTING = {"-1", "/proc/self/fd"};

struct Start {
  const char* name;
  // The listing that `ls` printed, started this way.
  std::function<std::string()> listing;
};

TEST(HandedDescriptors, EveryWayOfStartingAProgramHandsOnlyItsStandardDescriptors) {
  // Opened the way a library might, inheritable.
  const int file = ::open("/dev/null", O_RDONLY);
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  int pipe_ends[2] = {-1, -1};
  ASSERT_GE(file, 0);
  ASSERT_GE(socket, 0);
  ASSERT_EQ(::pipe(pipe_ends), 0);

  const Start starts[] = {
      {"a child process",
       [] {
         auto child = ChildProcess::spawn({.program = "ls", .arguments = LISTING});
         EXPECT_TRUE(child) << child.error().chain_text();
         if (!child) {
           return std::string();
         }
         std::optional<FileDescriptor> out = child->take_stdout();
         std::string text = read_to_end(out->get());
         EXPECT_TRUE(child->reap_blocking());
         return text;
       }},
      {"a program whose output is kept",
       [] {
         auto ran = run_program("ls", LISTING);
         EXPECT_TRUE(ran) << ran.error().chain_text();
         return ran ? ran->output : std::string();
       }},
      {"a program on a pseudo-terminal",
       [] {
         auto started = start_on_pseudo_terminal(
             {.program = "ls", .arguments = LISTING, .term = "dumb", .cols = 80, .rows = 24});
         EXPECT_TRUE(started) << started.error().chain_text();
         if (!started) {
           return std::string();
         }
         std::string text = read_to_end(started->terminal.get());
         EXPECT_TRUE(started->process.reap_blocking());
         return text;
       }},
  };
  for (const Start& start : starts) {
    SCOPED_TRACE(start.name);
    const std::string listing = start.listing();
    // 3 is the folder that `ls` itself opened to list it.
    EXPECT_EQ(numbers_of(listing), (std::set<std::string>{"0", "1", "2", "3"})) << listing;
  }
  for (int fd : {file, socket, pipe_ends[0], pipe_ends[1]}) {
    ::close(fd);
  }
}

} // namespace
} // namespace quorvel::sys

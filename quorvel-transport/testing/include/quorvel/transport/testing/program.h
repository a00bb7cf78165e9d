#pragma once
// Real programs that tests start: this tree's own programs, and the servers of Debian that stand
// in for outside services. Their output is read as it comes, so a test waits for a line.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::transport::testing {

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();
// A port on 127.0.0.1 that was free for TCP and for UDP a moment ago: for a server that listens on
// both, such as DNS. A port free for TCP may well be taken for UDP.
std::uint16_t free_tcp_and_udp_port();

// Everything a program writes to a pipe or terminal, read by a thread of its own so that the
// program never blocks on a full pipe nor dies of a closed one.
class ProgramOutput {
public:
  explicit ProgramOutput(int fd);
  ProgramOutput(const ProgramOutput&) = delete;
  ProgramOutput& operator=(const ProgramOutput&) = delete;
  // Waits for the program to close its end.
  ~ProgramOutput();

  // Waits until the output holds `marker`; false when the program closed its end first.
  bool wait_for(std::string_view marker);
  // The same, false also when `limit` passed first: for a program that may hang.
  bool wait_for(std::string_view marker, std::chrono::milliseconds limit);
  // Waits until the program has closed its end.
  void wait_for_end();
  // What came so far, without the carriage returns a terminal adds.
  std::string text() const;

private:
  void read_all();

  int fd_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;   // guarded by mu_
  bool ended_ = false; // guarded by mu_
  std::thread reader_;
};

enum class StandardOutput {
  Pipe,
  // A pseudo-terminal, as on an operator's console.
  Terminal,
  // The same pipe as standard error.
  WithErrors,
};

class Program {
public:
  // Starts `args` (a path, then the arguments) with `env` ("NAME=value") added to this
  // process's environment.
  Program(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
          StandardOutput output = StandardOutput::Pipe);
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  // Kills the program if it still runs.
  ~Program();

  bool started() const { return pid_ > 0; }
  // The process id while it runs; -1 when it did not start.
  pid_t pid() const { return pid_; }
  ProgramOutput& out() { return *out_; }
  // Empty with StandardOutput::WithErrors.
  ProgramOutput& err() { return *err_; }

  void signal(int number);
  // The exit status, or 128 and the signal's number when a signal ended it.
  int wait();
  // The same, or none when the program still runs after `limit`.
  std::optional<int> wait_at_most(std::chrono::milliseconds limit);

private:
  // Keeps the status that waitpid gave.
  void on_reaped(int status);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::unique_ptr<ProgramOutput> out_;
  std::unique_ptr<ProgramOutput> err_;
};

} // namespace quorvel::transport::testing

#pragma once
// Programs that the agent starts for peers: each in a process group of its own (or a session
// of its own, for the agent's runners), so that the whole tree it starts can be ended at once,
// with pipes to the agent and a process descriptor to wait on without blocking.
//
// A `ChildProcess` that is dropped before it was reaped kills its group and then reaps the
// process: a command never outlives the handle that started it. Reaping a child first kills
// what is left of the session it leads (sys/process_session.h), however the child ended: a
// runner killed before its own clean-up leaves nothing of its command behind.

#include "quorvel/sys/file_descriptor.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sys {

// How a process ended: with a code of its own, or killed by a signal.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  // The code, or 128 plus the signal's number as shells report it.
  int code_or_signal() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// The descriptor of a runner of the agent's status channel, a stream socket: the runner takes
// there what the agent hands it (its command's words, which may be larger than one argument of
// a program may be), and reports there why it could not start its command.
inline constexpr int RUNNER_STATUS_FD = 3;

enum class StandardInput { Null, Pipe };
enum class ProcessGrouping {
  // A new process group led by the child.
  OwnGroup,
  // A new session (and group) led by the child, for the agent's runners.
  OwnSession,
};
enum class StatusPipe { None, Given };

struct ChildSpec {
  // Looked up in PATH when it holds no slash.
  std::string program;
  // Every argument after the program itself.
  std::vector<std::string> arguments;
  std::optional<std::filesystem::path> cwd;
  StandardInput input = StandardInput::Null;
  ProcessGrouping grouping = ProcessGrouping::OwnGroup;
  // `Given` hands the child its end of a status channel on RUNNER_STATUS_FD.
  StatusPipe status = StatusPipe::None;
  // With `Given`: what the child takes from its status channel (read_runner_input).
  std::string status_input;
};

class ChildProcess {
public:
  // Starts `spec` with the agent's environment, standard output and error as pipes, and no
  // other descriptor of the agent than the status pipe asked for. Fails with the system's error
  // (kind NotFound for a program that does not exist).
  static base::Result<ChildProcess> spawn(const ChildSpec& spec);

  // Takes over a child that the platform layer started in a group of its own; `pidfd` is its
  // process descriptor.
  ChildProcess(int pid, FileDescriptor pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  int pid() const { return pid_; }
  // The status once the process has been reaped.
  const std::optional<ExitStatus>& status() const { return status_; }

  // The agent's ends of the pipes; none when not asked for or already taken.
  std::optional<FileDescriptor> take_stdin() { return take(stdin_); }
  std::optional<FileDescriptor> take_stdout() { return take(stdout_); }
  std::optional<FileDescriptor> take_stderr() { return take(stderr_); }
  std::optional<FileDescriptor> take_status() { return take(status_pipe_); }
  // Closes the agent's end of standard input, so that the program reads its end.
  void close_stdin() { stdin_.reset(); }

  // Completes when the process has ended and reaps it (ending its session first, as every
  // reap does). Fails with the system's error, or kind Cancelled when the wait was cancelled
  // first.
  boost::asio::awaitable<base::Result<ExitStatus>> wait();
  // Reaps the process when it has ended, without waiting.
  std::optional<ExitStatus> try_reap();
  // Waits, blocking, for the end; for a process that was just killed.
  base::Result<ExitStatus> reap_blocking();

  // Sends SIGKILL to every process of the child's group; a group that is gone is no error.
  void kill_group();
  // Sends SIGKILL to the process; one that has already ended is no error.
  base::Result<void> kill();

private:
  ChildProcess() = default;
  static std::optional<FileDescriptor> take(std::optional<FileDescriptor>& fd);
  void end_now();

  int pid_ = -1;
  std::optional<FileDescriptor> pidfd_;
  std::optional<FileDescriptor> stdin_;
  std::optional<FileDescriptor> stdout_;
  std::optional<FileDescriptor> stderr_;
  std::optional<FileDescriptor> status_pipe_;
  std::optional<ExitStatus> status_;
};

// The process descriptor of `pid`, for `ChildProcess`'s constructor.
base::Result<FileDescriptor> open_process_descriptor(int pid);

// The two ends of a runner's status channel, both close-on-exec, with `input` already on its
// way to the runner: sealed in a memory file whose descriptor waits in one small message on the
// channel, so that the agent never waits for the runner to read, however large the input.
// Fails with the system's error.
struct StatusChannel {
  FileDescriptor agent;
  FileDescriptor runner;
};
base::Result<StatusChannel> make_status_channel(std::string_view input);

// In a runner: what the agent handed it on RUNNER_STATUS_FD (waiting for it); none when that is
// no status channel or the agent handed nothing.
std::optional<std::string> read_runner_input();

// Writes `text` and a line feed to standard error, and the text to RUNNER_STATUS_FD when that
// is a status channel: how a runner of the agent says why its command did not start.
void report_runner_failure(std::string_view text);

// Reads what a runner wrote on its status pipe until the pipe ends (blocking); empty when it
// wrote nothing.
std::string read_runner_status(FileDescriptor pipe);

} // namespace quorvel::sys

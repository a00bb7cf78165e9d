#include "quorvel/sys/pseudo_terminal.h"

#include "handed_descriptors.h"

#include "quorvel/sys/open_file_limit.h"
#include "quorvel/sys/thread_name.h"

#include "quorvel/base/system_error.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>

extern char** environ;

namespace quorvel::sys {

namespace {

// The environment of the new program: the agent's own with TERM replaced.
std::vector<std::string> terminal_environment(const std::string& term) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "TERM=", 5) != 0) {
      entries.emplace_back(*entry);
    }
  }
  entries.push_back("TERM=" + term);
  return entries;
}

} // namespace

base::Result<TerminalChild> start_on_pseudo_terminal(const TerminalSpec& spec) {
  // Everything the child needs is made before the fork: after it, only calls that are safe in
  // a copy of a threaded process run.
  std::vector<std::string> environment = terminal_environment(spec.term);
  std::vector<char*> envp;
  for (std::string& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> words;
  words.push_back(spec.program);
  words.insert(words.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    return base::error_from_errno(errno).context("opening pty");
  }
  FileDescriptor status_read(status_pipe[0]);
  FileDescriptor status_write(status_pipe[1]);
  std::optional<StatusChannel> channel;
  if (spec.status_input) {
    auto made = make_status_channel(*spec.status_input);
    if (!made) {
      return std::move(made.error()).context("opening pty");
    }
    channel = std::move(*made);
  }
  const int runner_end = channel ? channel->runner.get() : -1;

  // Both sides are opened close-on-exec, so that no child started meanwhile by another thread
  // holds the terminal (forkpty makes its master inheritable until the caller marks it); the
  // child's dup2 makes its own copies inheritable.
  FileDescriptor terminal_fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (terminal_fd.get() < 0 || ::grantpt(terminal_fd.get()) != 0 ||
      ::unlockpt(terminal_fd.get()) != 0) {
    return base::error_from_errno(errno).context("opening pty");
  }
  char side_name[64];
  if (::ptsname_r(terminal_fd.get(), side_name, sizeof side_name) != 0) {
    return base::error_from_errno(errno).context("opening pty");
  }
  FileDescriptor program_side(::open(side_name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  winsize size{};
  size.ws_col = spec.cols;
  size.ws_row = spec.rows;
  if (program_side.get() < 0 || ::ioctl(program_side.get(), TIOCSWINSZ, &size) != 0) {
    return base::error_from_errno(errno).context("opening pty");
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    return base::error_from_errno(errno).context("opening pty");
  }
  if (pid == 0) {
    // The program leads a session of its own whose controlling terminal is the pty, with the
    // pty as its standard descriptors and nothing else.
    const int side = program_side.get();
    if (::setsid() < 0 || ::ioctl(side, TIOCSCTTY, 0) != 0 || ::dup2(side, 0) < 0 ||
        ::dup2(side, 1) < 0 || ::dup2(side, 2) < 0) {
      int failure = errno;
      (void)!::write(status_pipe[1], &failure, sizeof failure);
      ::_exit(127);
    }
    detail::close_unhanded_on_exec(STDERR_FILENO + 1);
    give_child_the_starting_open_file_limit();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal = 1; signal < NSIG; ++signal) {
      ::signal(signal, SIG_DFL);
    }
    // dup2 onto the same number keeps the close-on-exec mark close_unhanded_on_exec set.
    const bool handed = runner_end == RUNNER_STATUS_FD
                            ? ::fcntl(runner_end, F_SETFD, 0) == 0
                            : runner_end < 0 || ::dup2(runner_end, RUNNER_STATUS_FD) >= 0;
    if (!handed) {
      int failure = errno;
      (void)!::write(status_pipe[1], &failure, sizeof failure);
      ::_exit(127);
    }
    ::execvpe(argv[0], argv.data(), envp.data());
    int failure = errno;
    (void)!::write(status_pipe[1], &failure, sizeof failure);
    ::_exit(127);
  }
  program_side = FileDescriptor(-1);
  status_write = FileDescriptor(-1);
  int failure = 0;
  ssize_t got = 0;
  do {
    got = ::read(status_read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof failure) {
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    return base::error_from_errno(failure);
  }
  auto pidfd = open_process_descriptor(pid);
  if (!pidfd) {
    ::kill(-pid, SIGKILL);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    return pidfd.error();
  }
  return TerminalChild{std::move(terminal_fd), ChildProcess(pid, std::move(*pidfd))};
}

namespace {

// Waits up to `timeout` for `terminal` to become readable (or to report its end); false when
// the time passed first.
bool wait_readable(int terminal, std::chrono::nanoseconds timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timespec wait{.tv_sec = seconds.count(), .tv_nsec = (timeout - seconds).count()};
  pollfd watched{.fd = terminal, .events = POLLIN, .revents = 0};
  int ready = 0;
  do {
    ready = ::ppoll(&watched, 1, &wait, nullptr);
  } while (ready < 0 && errno == EINTR);
  // A failed wait counts as readable: the read that follows reports the failure.
  return ready != 0;
}

// Fills `buffer` with what the non-blocking `terminal` holds once it is readable: reads until
// it runs dry and, while the buffer is not full, what follows within `gather_wait` of the
// first read. A read on a dry terminal first waits for the system's refill under way, so a
// steady output is taken in one read per piece, without a wait of its own. Sets `ended` once
// the terminal has no other side any more or fails.
std::size_t take_waiting_output(int terminal, base::Bytes& buffer,
                                std::chrono::microseconds gather_wait, bool& ended) {
  const auto gathered_by = std::chrono::steady_clock::now() + gather_wait;
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = ::read(terminal, buffer.data() + filled, buffer.size() - filled);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = gathered_by - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero() || !wait_readable(terminal, left)) {
        break;
      }
      continue;
    }
    if (got <= 0) {
      ended = true;
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

void read_terminal_output(FileDescriptor terminal, FileDescriptor control,
                          const TerminalReading& reading,
                          const std::function<bool(base::ByteView)>& on_output) {
  name_current_thread(reading.thread_name);
  base::Bytes buffer(reading.buffer_size);
  bool program_ended = false;
  for (bool ended = false; !ended;) {
    // Once the program ended, the control end is watched only for its closing, which poll
    // reports unasked.
    pollfd waits[2] = {{.fd = terminal.get(), .events = POLLIN, .revents = 0},
                       {.fd = control.get(),
                        .events = static_cast<short>(program_ended ? 0 : POLLIN),
                        .revents = 0}};
    const int ready =
        ::poll(waits, 2, program_ended ? static_cast<int>(reading.quiet_wait.count()) : -1);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (ready == 0) {
      // Silent for the quiet wait after the program ended: something it left behind holds the
      // terminal open without writing.
      break;
    }
    if (waits[1].revents != 0) {
      char note = 0;
      if (program_ended || ::read(control.get(), &note, 1) != 1) {
        break;
      }
      program_ended = true;
      continue;
    }
    const std::size_t got = take_waiting_output(terminal.get(), buffer, reading.gather_wait, ended);
    if (got > 0 && !on_output(base::ByteView(buffer.data(), got))) {
      break;
    }
  }
}

} // namespace

base::Result<TerminalReader> TerminalReader::start(int terminal, TerminalReading reading,
                                                   std::function<bool(base::ByteView)> on_output,
                                                   std::function<void()> on_end) {
  FileDescriptor copy(::fcntl(terminal, F_DUPFD_CLOEXEC, 0));
  if (copy.get() < 0) {
    return base::error_from_errno(errno);
  }
  if (::fcntl(copy.get(), F_SETFL, ::fcntl(copy.get(), F_GETFL) | O_NONBLOCK) != 0) {
    return base::error_from_errno(errno);
  }
  int control_ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control_ends) != 0) {
    return base::error_from_errno(errno);
  }
  FileDescriptor watched(control_ends[0]);
  FileDescriptor held(control_ends[1]);
  std::string thread_name = reading.thread_name;
  try {
    std::thread(
        [](FileDescriptor terminal, FileDescriptor control, TerminalReading reading,
           std::function<bool(base::ByteView)> on_output, std::function<void()> on_end) {
          read_terminal_output(std::move(terminal), std::move(control), reading, on_output);
          on_end();
        },
        std::move(copy), std::move(watched), std::move(reading), std::move(on_output),
        std::move(on_end))
        .detach();
  } catch (const std::system_error& failed) {
    return base::error_from_code(failed.code()).context("starting {}", thread_name);
  }
  return TerminalReader(std::move(held));
}

void TerminalReader::program_ended() {
  const char note = 1;
  // Without a signal: the thread may have ended and closed its end already.
  (void)::send(control_.get(), &note, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

base::Result<void> resize_pseudo_terminal(int terminal, std::uint16_t cols, std::uint16_t rows) {
  winsize size{};
  size.ws_col = cols;
  size.ws_row = rows;
  if (::ioctl(terminal, TIOCSWINSZ, &size) != 0) {
    return base::error_from_errno(errno).context("resizing the terminal");
  }
  return {};
}

std::string default_login_shell() {
  long wanted = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(wanted > 0 ? static_cast<std::size_t>(wanted) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_shell != nullptr && found->pw_shell[0] == '/' &&
      ::access(found->pw_shell, X_OK) == 0) {
    return found->pw_shell;
  }
  return "/bin/sh";
}

} // namespace quorvel::sys

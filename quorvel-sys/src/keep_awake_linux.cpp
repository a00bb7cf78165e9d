#include "quorvel/sys/keep_awake.h"

#include "quorvel/sys/child_process.h"
#include "quorvel/sys/thread_name.h"

#include "handed_descriptors.h"

#include "quorvel/base/system_error.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <future>
#include <system_error>
#include <thread>

namespace quorvel::sys {

namespace {

constexpr std::string_view INHIBITOR = "systemd-inhibit";
// An inhibitor the login manager refuses ends within this time; one that holds keeps running.
constexpr int INHIBITOR_START_WAIT_MS = 500;

struct Pipe {
  FileDescriptor read{-1};
  FileDescriptor write{-1};
};

base::Result<Pipe> make_pipe() {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return base::error_from_errno(errno);
  }
  return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

std::string read_all(int fd) {
  std::string text;
  char buffer[1024];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// Blocks until `fd` has something to read or its writer is gone, or `timeout_ms` passed
// (-1: no limit); whether it became ready.
bool wait_readable(int fd, int timeout_ms) {
  pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
  int ready = 0;
  do {
    ready = ::poll(&wait, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// What the thread tells `begin_keep_awake`: the inhibitor holds, or why not.
using Report = std::promise<base::Result<void>>;

// Starts the inhibitor as a child of the calling thread, in its own process group, with the
// parent-death signal set so that it ends when this thread does. Its standard error goes to
// `errors`; the exec pipe tells whether it started.
base::Result<pid_t> start_inhibitor(int errors) {
  std::vector<std::string> words = keep_awake_inhibitor_arguments();
  words.insert(words.begin(), std::string(INHIBITOR));
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  base::Result<Pipe> exec_pipe = make_pipe();
  if (!exec_pipe) {
    return exec_pipe.error();
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    return base::error_from_errno(errno);
  }
  if (pid == 0) {
    const int report = exec_pipe->write.get();
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || null < 0 ||
        ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(errors, 2) < 0) {
      const int code = errno;
      (void)!::write(report, &code, sizeof code);
      ::_exit(127);
    }
    // The thread may have ended before the signal was set.
    if (::getppid() != parent) {
      ::_exit(127);
    }
    detail::close_unhanded_on_exec(STDERR_FILENO + 1);
    ::execvp(argv[0], argv.data());
    const int code = errno;
    (void)!::write(report, &code, sizeof code);
    ::_exit(127);
  }
  exec_pipe->write = FileDescriptor(-1);
  int code = 0;
  ssize_t got = 0;
  do {
    got = ::read(exec_pipe->read.get(), &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof code)) {
    reap(pid);
    if (code == ENOENT) {
      return base::Error(std::string(KEEP_AWAKE_UNAVAILABLE), base::ErrorKind::Unsupported);
    }
    return base::error_from_errno(code).context("starting {}", INHIBITOR);
  }
  return pid;
}

// The body of the keep-awake thread: starts the inhibitor, reports, then holds it until the
// hold's end of `stop` goes, and ends it.
void hold_keep_awake(FileDescriptor stop, Report report) {
  name_current_thread(KEEP_AWAKE_THREAD_NAME);
  base::Result<Pipe> errors = make_pipe();
  if (!errors) {
    report.set_value(errors.error());
    return;
  }
  base::Result<pid_t> pid = start_inhibitor(errors->write.get());
  errors->write = FileDescriptor(-1);
  if (!pid) {
    report.set_value(pid.error());
    return;
  }
  base::Result<FileDescriptor> pidfd = open_process_descriptor(*pid);
  if (pidfd && wait_readable(pidfd->get(), INHIBITOR_START_WAIT_MS)) {
    reap(*pid);
    std::string said = read_all(errors->read.get());
    report.set_value(
        base::Error(said.empty() ? "it ended at once" : said).context("{}", KEEP_AWAKE_REFUSED));
    return;
  }
  report.set_value(base::ok());
  // Until the hold goes, or the inhibitor ends by itself.
  pollfd waits[2] = {{.fd = stop.get(), .events = POLLIN, .revents = 0},
                     {.fd = pidfd ? pidfd->get() : -1, .events = POLLIN, .revents = 0}};
  while (::poll(waits, 2, -1) < 0 && errno == EINTR) {
  }
  (void)::kill(-*pid, SIGTERM);
  reap(*pid);
}

} // namespace

std::vector<std::string> keep_awake_inhibitor_arguments() {
  return {"--who=Quorvel", "--why=Stay reachable", "--what=sleep:idle", "--mode=block", "sleep",
          "infinity"};
}

base::Result<std::unique_ptr<KeepAwakeHold>> begin_keep_awake() {
  base::Result<Pipe> stop = make_pipe();
  if (!stop) {
    return std::move(stop.error()).context("starting the {} thread", KEEP_AWAKE_THREAD_NAME);
  }
  Report report;
  std::future<base::Result<void>> reported = report.get_future();
  try {
    std::thread(hold_keep_awake, std::move(stop->read), std::move(report)).detach();
  } catch (const std::system_error& failed) {
    return base::error_from_code(failed.code())
        .context("starting the {} thread", KEEP_AWAKE_THREAD_NAME);
  }
  base::Result<void> held = reported.get();
  if (!held) {
    return held.error();
  }
  return std::make_unique<KeepAwakeHold>(std::move(stop->write));
}

} // namespace quorvel::sys

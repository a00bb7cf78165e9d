#include "quorvel/sys/child_process.h"

#include "descriptor_io.h"
#include "handed_descriptors.h"
#include "wait_status.h"

#include "quorvel/sys/process_session.h"

#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvel::sys {

namespace asio = boost::asio;

namespace {

struct Pipe {
  FileDescriptor read{-1};
  FileDescriptor write{-1};
};

base::Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return base::error_from_errno(errno).context("making a pipe");
  }
  return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

// posix_spawn's two records, released on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

} // namespace

int ExitStatus::code_or_signal() const {
  if (code) {
    return *code;
  }
  return 128 + signal.value_or(0);
}

base::Result<FileDescriptor> open_process_descriptor(int pid) {
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) {
    return base::error_from_errno(errno).context("opening the process descriptor of {}", pid);
  }
  return FileDescriptor(static_cast<int>(fd));
}

base::Result<ChildProcess> ChildProcess::spawn(const ChildSpec& spec) {
  SpawnSetup setup;
  ChildProcess child;
  std::optional<Pipe> input;
  if (spec.input == StandardInput::Pipe) {
    auto made = make_pipe();
    if (!made) {
      return made.error();
    }
    input = std::move(*made);
    posix_spawn_file_actions_adddup2(&setup.actions, input->read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  auto output = make_pipe();
  auto errors = make_pipe();
  if (!output || !errors) {
    return output ? errors.error() : output.error();
  }
  posix_spawn_file_actions_adddup2(&setup.actions, output->write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, errors->write.get(), 2);
  std::optional<StatusChannel> status;
  if (spec.status == StatusPipe::Given) {
    auto made = make_status_channel(spec.status_input);
    if (!made) {
      return made.error();
    }
    status = std::move(*made);
    // Onto the same number too, the child gets the channel: glibc clears close-on-exec when a
    // dup2 action's two numbers are equal, as POSIX asks.
    posix_spawn_file_actions_adddup2(&setup.actions, status->runner.get(), RUNNER_STATUS_FD);
  }
  detail::close_unhanded_on_spawn(setup.actions, status ? RUNNER_STATUS_FD + 1 : STDERR_FILENO + 1);
  if (spec.cwd) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, spec.cwd->c_str());
  }

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.grouping == ProcessGrouping::OwnSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attributes, 0);
  }
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setflags(&setup.attributes, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const std::string& argument : spec.arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  pid_t pid = 0;
  int failed = ::posix_spawnp(&pid, spec.program.c_str(), &setup.actions, &setup.attributes,
                              argv.data(), environ);
  if (failed != 0) {
    return base::error_from_errno(failed);
  }
  child.pid_ = pid;
  auto pidfd = open_process_descriptor(pid);
  if (!pidfd) {
    child.end_now();
    return pidfd.error();
  }
  child.pidfd_ = std::move(*pidfd);
  if (input) {
    child.stdin_ = std::move(input->write);
  }
  child.stdout_ = std::move(output->read);
  child.stderr_ = std::move(errors->read);
  if (status) {
    child.status_pipe_ = std::move(status->agent);
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)), stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)), status_pipe_(std::move(other.status_pipe_)),
      status_(std::move(other.status_)) {
  other.pidfd_.reset();
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    end_now();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    other.pidfd_.reset();
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_pipe_ = std::move(other.status_pipe_);
    status_ = std::move(other.status_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  end_now();
}

void ChildProcess::end_now() {
  if (pid_ <= 0 || status_) {
    return;
  }
  kill_group();
  (void)kill();
  (void)reap_blocking();
}

std::optional<FileDescriptor> ChildProcess::take(std::optional<FileDescriptor>& fd) {
  std::optional<FileDescriptor> taken = std::move(fd);
  fd.reset();
  return taken;
}

namespace {

// Whether `pid` has ended, leaving it unreaped: while it is a zombie its id still names its
// session and nothing else.
bool has_ended(pid_t pid, int options) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | options) == 0) {
      return info.si_pid == pid;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

} // namespace

std::optional<ExitStatus> ChildProcess::try_reap() {
  if (status_ || pid_ <= 0) {
    return status_;
  }
  if (!has_ended(pid_, WNOHANG)) {
    return status_;
  }
  // What its session still holds (the groups of a job-control shell below a killed runner)
  // ends with it, whoever ended it.
  kill_session(pid_);
  int raw = 0;
  pid_t got = ::waitpid(pid_, &raw, WNOHANG);
  if (got == pid_) {
    status_ = detail::exit_status_of(raw);
  }
  return status_;
}

base::Result<ExitStatus> ChildProcess::reap_blocking() {
  if (status_) {
    return *status_;
  }
  if (has_ended(pid_, 0)) {
    kill_session(pid_);
  }
  int raw = 0;
  for (;;) {
    pid_t got = ::waitpid(pid_, &raw, 0);
    if (got == pid_) {
      status_ = detail::exit_status_of(raw);
      return *status_;
    }
    if (got < 0 && errno != EINTR) {
      return base::error_from_errno(errno).context("waiting for process {}", pid_);
    }
  }
}

asio::awaitable<base::Result<ExitStatus>> ChildProcess::wait() {
  if (std::optional<ExitStatus> ended = try_reap()) {
    co_return *ended;
  }
  if (!pidfd_) {
    co_return base::Error("the process has no descriptor to wait on");
  }
  int copy = ::fcntl(pidfd_->get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    co_return base::error_from_errno(errno).context("waiting for process {}", pid_);
  }
  asio::posix::stream_descriptor readable(co_await asio::this_coro::executor, copy);
  for (;;) {
    auto [error] = co_await readable.async_wait(asio::posix::stream_descriptor::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
    if (error) {
      co_return base::error_from_code(error);
    }
    if (std::optional<ExitStatus> ended = try_reap()) {
      co_return *ended;
    }
  }
}

void ChildProcess::kill_group() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
  }
}

base::Result<void> ChildProcess::kill() {
  if (pid_ <= 0 || status_) {
    return {};
  }
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) {
    return base::error_from_errno(errno);
  }
  return {};
}

namespace {

bool is_status_channel(int fd) {
  struct stat facts{};
  return ::fstat(fd, &facts) == 0 && S_ISSOCK(facts.st_mode);
}

} // namespace

namespace {

// The memory file that carries a runner's input: written once, then sealed, so that nobody who
// gets hold of the descriptor changes what the runner reads.
base::Result<FileDescriptor> sealed_memory_file(std::string_view content) {
  FileDescriptor file(::memfd_create("runner-input", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (file.get() < 0) {
    return base::error_from_errno(errno).context("making the runner's input file");
  }
  if (auto written = detail::write_all_to(
          file.get(),
          base::ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
      !written) {
    return std::move(written.error()).context("writing the runner's input file");
  }
  if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0) {
    return base::error_from_errno(errno).context("sealing the runner's input file");
  }
  return file;
}

// One byte of data carries the descriptor: a stream socket passes none without.
constexpr char INPUT_MARK = 'i';

} // namespace

base::Result<StatusChannel> make_status_channel(std::string_view input) {
  auto file = sealed_memory_file(input);
  if (!file) {
    return std::move(file.error());
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return base::error_from_errno(errno).context("making a status channel");
  }
  StatusChannel channel{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
  // A fresh channel holds this one small message whatever its buffer, so the send never waits;
  // the runner receives the file whenever it starts reading.
  char mark = INPUT_MARK;
  iovec data{.iov_base = &mark, .iov_len = 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  const int handed = file->get();
  std::memcpy(CMSG_DATA(rights), &handed, sizeof handed);
  ssize_t sent = 0;
  do {
    sent = ::sendmsg(channel.agent.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent != 1) {
    return base::error_from_errno(errno).context("handing the command to its runner");
  }
  ::shutdown(channel.agent.get(), SHUT_WR);
  return channel;
}

namespace {

// The descriptor the agent handed on RUNNER_STATUS_FD, close-on-exec here; none when it
// handed nothing.
std::optional<FileDescriptor> receive_input_file() {
  char mark = 0;
  iovec data{.iov_base = &mark, .iov_len = 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = 0;
  do {
    got = ::recvmsg(RUNNER_STATUS_FD, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  const cmsghdr* rights = got == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
  if (rights == nullptr || rights->cmsg_level != SOL_SOCKET || rights->cmsg_type != SCM_RIGHTS ||
      rights->cmsg_len != CMSG_LEN(sizeof(int))) {
    return std::nullopt;
  }
  int received = -1;
  std::memcpy(&received, CMSG_DATA(rights), sizeof received);
  FileDescriptor file(received);
  if (mark != INPUT_MARK) {
    return std::nullopt;
  }
  return file;
}

} // namespace

std::optional<std::string> read_runner_input() {
  if (!is_status_channel(RUNNER_STATUS_FD)) {
    return std::nullopt;
  }
  std::optional<FileDescriptor> file = receive_input_file();
  if (!file) {
    return std::nullopt;
  }
  // From the start whatever the file's offset: the agent's write left it at the end.
  std::string input;
  char buffer[65536];
  for (;;) {
    const ssize_t got =
        ::pread(file->get(), buffer, sizeof buffer, static_cast<off_t>(input.size()));
    if (got > 0) {
      input.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::nullopt;
    }
    return input;
  }
}

void report_runner_failure(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  if (is_status_channel(RUNNER_STATUS_FD)) {
    (void)!::send(RUNNER_STATUS_FD, text.data(), text.size(), MSG_NOSIGNAL);
  }
}

std::string read_runner_status(FileDescriptor pipe) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(pipe.get(), buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
      if (text.size() > 65536) {
        break;
      }
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    break;
  }
  return text;
}

} // namespace quorvel::sys

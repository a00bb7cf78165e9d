#include "quorvel/sys/socket_program.h"

#include "handed_descriptors.h"
#include "wait_status.h"

#include "quorvel/base/system_error.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ; // NOLINT(readability-redundant-declaration)

namespace quorvel::sys {

namespace {

// Spawn's file actions, undone however the start ends.
struct FileActions {
  FileActions() { ::posix_spawn_file_actions_init(&actions); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t actions;
};

} // namespace

base::Result<SocketProgram> SocketProgram::start(const std::string& program,
                                                 const std::vector<std::string>& arguments) {
  int ends[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return base::error_from_errno(errno);
  }
  FileDescriptor own(ends[0]);
  const FileDescriptor given(ends[1]);
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  FileActions files;
  // dup2 clears close-on-exec on the copy it makes, and only there.
  ::posix_spawn_file_actions_adddup2(&files.actions, given.get(), STDIN_FILENO);
  detail::close_unhanded_on_spawn(files.actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  const int failure =
      ::posix_spawnp(&pid, program.c_str(), &files.actions, nullptr, argv.data(), environ);
  if (failure != 0) {
    return base::error_from_errno(failure);
  }
  return SocketProgram(pid, std::move(own));
}

base::Result<ExitStatus> SocketProgram::wait() {
  int status = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(pid_, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped < 0) {
    return base::error_from_errno(errno);
  }
  return detail::exit_status_of(status);
}

base::Result<FileDescriptor> take_socket_input() {
  int domain = 0;
  int type = 0;
  socklen_t size = sizeof domain;
  if (::getsockopt(STDIN_FILENO, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX) {
    return base::Error(std::string(INPUT_IS_NO_SOCKET), base::ErrorKind::InvalidInput);
  }
  size = sizeof type;
  if (::getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) {
    return base::Error(std::string(INPUT_IS_NO_SOCKET), base::ErrorKind::InvalidInput);
  }
  const int moved = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) {
    return base::error_from_errno(errno);
  }
  FileDescriptor socket(moved);
  const FileDescriptor nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (nothing.get() < 0 || ::dup2(nothing.get(), STDIN_FILENO) < 0) {
    return base::error_from_errno(errno);
  }
  return socket;
}

base::Result<LocalStream> local_stream_of(boost::asio::any_io_executor executor,
                                          FileDescriptor socket) {
  LocalStream stream(executor);
  boost::system::error_code code;
  (void)stream.assign(boost::asio::local::stream_protocol(), socket.get(), code);
  if (code) {
    return base::error_from_code(code);
  }
  (void)socket.release();
  return stream;
}

} // namespace quorvel::sys

#include "quorvel/sys/logged_program.h"

#include "quorvel/base/system_error.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace quorvel::sys {
namespace {

// Spawn's file actions, undone however the start ends.
struct FileActions {
  FileActions() { ::posix_spawn_file_actions_init(&actions); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions); }
  posix_spawn_file_actions_t actions;
};

} // namespace

base::Result<LoggedProgram> LoggedProgram::start(const LoggedProgramSpec& spec) {
  std::vector<std::string> words{spec.program.string()};
  words.insert(words.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> variables;
  for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
    variables.emplace_back(*variable);
  }
  variables.insert(variables.end(), spec.environment.begin(), spec.environment.end());
  std::vector<char*> envp;
  for (std::string& variable : variables) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);

  FileActions files;
  ::posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&files.actions, 1, spec.log_file.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
  ::posix_spawn_file_actions_adddup2(&files.actions, 1, 2);
  ::posix_spawn_file_actions_addchdir_np(&files.actions, spec.cwd.c_str());
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  // A group of its own, so that a signal to the helper's group does not reach it.
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  pid_t pid = 0;
  const int failure = ::posix_spawn(&pid, spec.program.c_str(), &files.actions, &attributes,
                                    argv.data(), envp.data());
  ::posix_spawnattr_destroy(&attributes);
  if (failure != 0) {
    return base::error_from_errno(failure);
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    return base::error_from_errno(errno);
  }
  return LoggedProgram(pid, FileDescriptor(pidfd));
}

base::Result<std::optional<ExitStatus>> LoggedProgram::wait_for(std::chrono::milliseconds limit) {
  pollfd ready{pidfd_.get(), POLLIN, 0};
  int polled = 0;
  do {
    polled = ::poll(&ready, 1, static_cast<int>(limit.count()));
  } while (polled < 0 && errno == EINTR);
  if (polled < 0) {
    return base::error_from_errno(errno);
  }
  if (polled == 0) {
    return std::optional<ExitStatus>();
  }
  int status = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(pid_, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped < 0) {
    return base::error_from_errno(errno);
  }
  ExitStatus ended;
  if (WIFEXITED(status)) {
    ended.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    ended.signal = WTERMSIG(status);
  }
  return std::optional<ExitStatus>(ended);
}

} // namespace quorvel::sys

#include "quorvel/sys/program_run.h"

#include "handed_descriptors.h"

#include "quorvel/sys/file_descriptor.h"

#include "quorvel/base/system_error.h"

#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace quorvel::sys {
namespace {

std::string read_all(int fd) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return text;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

} // namespace

base::Result<ProgramOutcome> run_program(const std::filesystem::path& program,
                                         const std::vector<std::string>& arguments,
                                         std::string_view input) {
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  // Files in memory rather than pipes, so that a program filling both cannot stall on the one
  // not read yet; close-on-exec, so that no other child holds them.
  FileDescriptor out(::memfd_create("program output", MFD_CLOEXEC));
  FileDescriptor err(::memfd_create("program errors", MFD_CLOEXEC));
  FileDescriptor in(::memfd_create("program input", MFD_CLOEXEC));
  if (out.get() < 0 || err.get() < 0 || in.get() < 0) {
    return base::error_from_errno(errno);
  }
  for (std::size_t written = 0; written < input.size();) {
    const ssize_t wrote = ::write(in.get(), input.data() + written, input.size() - written);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote < 0) {
      return base::error_from_errno(errno);
    }
    written += static_cast<std::size_t>(wrote);
  }
  ::lseek(in.get(), 0, SEEK_SET);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err.get(), STDERR_FILENO);
  detail::close_unhanded_on_spawn(actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  const int spawned =
      ::posix_spawnp(&pid, words.front().c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ProgramOutcome outcome;
  if (spawned == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::lseek(out.get(), 0, SEEK_SET);
    ::lseek(err.get(), 0, SEEK_SET);
    outcome.output = read_all(out.get());
    outcome.errors = read_all(err.get());
  }
  if (spawned != 0) {
    return base::error_from_errno(spawned);
  }
  return outcome;
}

} // namespace quorvel::sys

#include "quorvel/sys/contained_command.h"

#include "handed_descriptors.h"
#include "wait_status.h"

#include "quorvel/sys/command_cgroup.h"
#include "quorvel/sys/open_file_limit.h"
#include "quorvel/sys/state_file.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel::sys {

namespace {

// The process group of `pid` from /proc/<pid>/stat; -1 when it cannot be read.
pid_t group_of(pid_t pid) {
  const base::Result<base::Bytes> bytes = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream file(bytes ? std::string(bytes->begin(), bytes->end()) : std::string());
  std::string line;
  if (!std::getline(file, line)) {
    return -1;
  }
  // The command name in parentheses may hold anything: the fields follow the last ')'.
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) {
    return -1;
  }
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  long parent = 0;
  long group = -1;
  fields >> state >> parent >> group;
  return fields ? static_cast<pid_t>(group) : -1;
}

void kill_group_members_but_self() {
  pid_t self = ::getpid();
  pid_t group = ::getpgrp();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return;
  }
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid == self) {
      continue;
    }
    if (group_of(static_cast<pid_t>(pid)) == group) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  ::closedir(proc);
}

// The stack limit under which the kernel takes `argv` and `envp` into a new program: it gives
// them a quarter of the limit (at most 6 MiB), so 256 words of 16 KiB need more than the usual
// 8 MiB. None when the current limit is enough or cannot be read.
std::optional<rlimit> stack_limit_for(const std::vector<char*>& argv,
                                      const std::vector<char*>& envp) {
  // The strings, their pointers, and room for what the kernel adds (the file name, the
  // auxiliary vector).
  std::size_t needed = 128 * 1024;
  for (const std::vector<char*>* list : {&argv, &envp}) {
    for (const char* entry : *list) {
      needed += sizeof(char*) + (entry != nullptr ? std::strlen(entry) + 1 : 0);
    }
  }
  rlimit stack{};
  if (::getrlimit(RLIMIT_STACK, &stack) != 0 || stack.rlim_cur == RLIM_INFINITY ||
      stack.rlim_cur / 4 >= needed) {
    return std::nullopt;
  }
  stack.rlim_cur = std::min<rlim_t>(4 * static_cast<rlim_t>(needed), stack.rlim_max);
  return stack;
}

std::vector<pid_t> own_children() {
  pid_t self = ::getpid();
  const base::Result<base::Bytes> bytes =
      read_file("/proc/" + std::to_string(self) + "/task/" + std::to_string(self) + "/children");
  std::istringstream file(bytes ? std::string(bytes->begin(), bytes->end()) : std::string());
  std::vector<pid_t> children;
  long pid = 0;
  while (file >> pid) {
    children.push_back(static_cast<pid_t>(pid));
  }
  return children;
}

} // namespace

void end_leftover_processes() {
  kill_group_members_but_self();
  for (;;) {
    for (pid_t child : own_children()) {
      ::kill(child, SIGKILL);
    }
    int raw = 0;
    pid_t got = ::waitpid(-1, &raw, 0);
    if (got < 0 && errno == ECHILD) {
      return;
    }
  }
}

ContainedRun run_contained_command(const std::vector<std::string>& words,
                                   const std::optional<std::string>& cwd,
                                   const std::optional<ChildIdentity>& identity) {
  if (::getsid(0) != ::getpid()) {
    // Fails only for a group leader, which a runner the agent started is already.
    ::setsid();
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The command must not hold the agent's status pipe open after the runner is gone.
  ::fcntl(RUNNER_STATUS_FD, F_SETFD, FD_CLOEXEC);

  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (std::string& word : copy) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> environment =
      identity ? identity->environment : std::vector<std::string>{};
  std::vector<char*> envp;
  for (std::string& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  const std::optional<rlimit> stack = stack_limit_for(argv, envp);
  int status_pipe[2];
  if (words.empty() || ::pipe2(status_pipe, O_CLOEXEC) != 0) {
    return ContainedRun{.status = std::nullopt,
                        .start_failure = words.empty() ? "no program" : std::strerror(errno)};
  }
  // Made before the command starts and ended after everything else: the group holds the
  // command's tree even once the runner is gone.
  std::optional<CommandCgroup> group = CommandCgroup::make();
  const char* group_procs = group ? group->procs_file().c_str() : nullptr;
  pid_t child = ::fork();
  if (child < 0) {
    int failure = errno;
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    return ContainedRun{.status = std::nullopt, .start_failure = std::strerror(failure)};
  }
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The command gets the runner's standard descriptors alone (the status pipe to the agent,
    // and whatever the logon opened, stay behind).
    detail::close_unhanded_on_exec(STDERR_FILENO + 1);
    give_child_the_starting_open_file_limit();
    if (group_procs != nullptr) {
      // Failing to join leaves the command in the runner's process group alone.
      const int procs = ::open(group_procs, O_WRONLY | O_CLOEXEC);
      if (procs >= 0) {
        (void)!::write(procs, "0", 1);
        ::close(procs);
      }
    }
    int step = 0;
    if (identity && (::initgroups(identity->user.c_str(), identity->gid) != 0 ||
                     ::setgid(identity->gid) != 0 || ::setuid(identity->uid) != 0)) {
      step = 2;
    } else if (cwd && ::chdir(cwd->c_str()) != 0) {
      step = 1;
    } else {
      if (!cwd && identity && ::chdir(identity->home.c_str()) != 0) {
        (void)!::chdir("/");
      }
      if (stack) {
        ::setrlimit(RLIMIT_STACK, &*stack);
      }
      if (identity) {
        ::execvpe(argv[0], argv.data(), envp.data());
      } else {
        ::execvp(argv[0], argv.data());
      }
    }
    int failure[2] = {step, errno};
    (void)!::write(status_pipe[1], failure, sizeof failure);
    ::_exit(127);
  }
  ::close(status_pipe[1]);
  int failure[2] = {0, 0};
  ssize_t got = 0;
  do {
    got = ::read(status_pipe[0], failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(status_pipe[0]);

  ContainedRun run;
  int raw = 0;
  while (::waitpid(child, &raw, 0) < 0 && errno == EINTR) {
  }
  if (got == sizeof failure) {
    std::string text = std::strerror(failure[1]);
    if (failure[0] == 1) {
      run.start_failure = "changing to " + *cwd + ": " + text;
    } else if (failure[0] == 2) {
      run.start_failure = "becoming " + identity->user + ": " + text;
    } else {
      run.start_failure = text;
    }
  } else {
    run.status = detail::exit_status_of(raw);
  }
  end_leftover_processes();
  return run;
}

} // namespace quorvel::sys

#include "quorvel/sys/desktop_session.h"

#include "handed_descriptors.h"

#include "quorvel/sys/open_file_limit.h"
#include "quorvel/sys/state_file.h"

#include "quorvel/base/system_error.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

extern char** environ;

namespace quorvel::sys {
namespace {

// What a program prints, when it runs and ends with status 0; none otherwise (also when it
// is not installed).
std::optional<std::string> output_of(const std::vector<std::string>& argv) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  FileDescriptor read_end(ends[0]);
  FileDescriptor write_end(ends[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  detail::close_unhanded_on_spawn(actions, STDERR_FILENO + 1);
  std::vector<char*> args;
  std::vector<std::string> copies = argv;
  for (std::string& arg : copies) {
    args.push_back(arg.data());
  }
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end = FileDescriptor(-1);
  if (spawned != 0) {
    return std::nullopt;
  }
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    out.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return out;
}

// "Key=value" lines.
std::map<std::string, std::string> properties_of(const std::string& text) {
  std::map<std::string, std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) {
      found[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return found;
}

// One variable of a process's environment.
std::optional<std::string> environment_of(const std::string& pid, std::string_view name) {
  const base::Result<base::Bytes> bytes = read_file("/proc/" + pid + "/environ");
  std::istringstream entries(bytes ? std::string(bytes->begin(), bytes->end()) : std::string());
  const std::string prefix = std::string(name) + "=";
  for (std::string entry; std::getline(entries, entry, '\0');) {
    if (entry.starts_with(prefix)) {
      return entry.substr(prefix.size());
    }
  }
  return std::nullopt;
}

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}

base::Error no_screen() {
  return base::Error(std::string(NO_SCREEN_TO_SHARE_TEXT), base::ErrorKind::NotFound);
}

// The active session of seat0, as logind tells it.
base::Result<DesktopSession> logind_session() {
  auto seat = output_of({"loginctl", "show-seat", "seat0", "--property=ActiveSession"});
  if (!seat) {
    return no_screen();
  }
  const std::string id = properties_of(*seat)["ActiveSession"];
  if (id.empty()) {
    return no_screen();
  }
  auto shown = output_of({"loginctl", "show-session", id, "--property=Type", "--property=Display",
                          "--property=Name", "--property=Leader"});
  if (!shown) {
    return no_screen();
  }
  auto session = properties_of(*shown);
  if (session["Type"] == "wayland") {
    return base::Error(std::string(WAYLAND_NOT_SERVED_TEXT), base::ErrorKind::Unsupported);
  }
  if (session["Type"] != "x11" || session["Display"].empty()) {
    return no_screen();
  }
  const passwd* person = ::getpwnam(session["Name"].c_str());
  if (person == nullptr) {
    return no_screen();
  }
  DesktopSession found;
  found.display = session["Display"];
  found.account =
      DesktopSession::Account{person->pw_uid, person->pw_gid, person->pw_name, person->pw_dir};
  found.xauthority = environment_of(session["Leader"], "XAUTHORITY");
  if (!found.xauthority) {
    const std::filesystem::path usual = found.account->home / ".Xauthority";
    if (std::filesystem::exists(usual)) {
      found.xauthority = usual.string();
    }
  }
  return found;
}

// Reports an errno of the child through the status pipe and ends the child.
[[noreturn]] void child_failed(int status_fd, int code) {
  (void)!::write(status_fd, &code, sizeof code);
  ::_exit(127);
}

} // namespace

base::Result<DesktopSession> find_desktop_session(const std::optional<std::string>& configured) {
  if (configured && !configured->empty()) {
    return DesktopSession{*configured, variable("XAUTHORITY"), std::nullopt};
  }
  if (auto display = variable("DISPLAY")) {
    return DesktopSession{*display, variable("XAUTHORITY"), std::nullopt};
  }
  if (variable("WAYLAND_DISPLAY")) {
    return base::Error(std::string(WAYLAND_NOT_SERVED_TEXT), base::ErrorKind::Unsupported);
  }
  if (::geteuid() == 0) {
    return logind_session();
  }
  return no_screen();
}

base::Result<DesktopProcess> start_in_desktop(const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments,
                                              const DesktopSession& session) {
  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  int status[2] = {-1, -1};
  if (::pipe2(input, O_CLOEXEC) != 0) {
    return base::error_from_errno(errno);
  }
  FileDescriptor input_read(input[0]);
  FileDescriptor input_write(input[1]);
  if (::pipe2(output, O_CLOEXEC) != 0) {
    return base::error_from_errno(errno);
  }
  FileDescriptor output_read(output[0]);
  FileDescriptor output_write(output[1]);
  if (::pipe2(status, O_CLOEXEC) != 0) {
    return base::error_from_errno(errno);
  }
  FileDescriptor status_read(status[0]);
  FileDescriptor status_write(status[1]);

  // Everything the child needs is made before the fork: after it only system calls run.
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> environment_text;
  auto keep = [&](const char* name) {
    if (auto value = variable(name)) {
      environment_text.push_back(std::string(name) + "=" + *value);
    }
  };
  std::vector<gid_t> groups;
  if (session.account) {
    environment_text.push_back("HOME=" + session.account->home.string());
    environment_text.push_back("USER=" + session.account->name);
    environment_text.push_back("LOGNAME=" + session.account->name);
    environment_text.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    keep("LANG");
    int count = 64;
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(session.account->name.c_str(), session.account->gid, groups.data(), &count) <
        0) {
      groups.resize(static_cast<std::size_t>(count));
      (void)::getgrouplist(session.account->name.c_str(), session.account->gid, groups.data(),
                           &count);
    }
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  } else {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (!text.starts_with("DISPLAY=") && !text.starts_with("XAUTHORITY=")) {
        environment_text.emplace_back(text);
      }
    }
  }
  environment_text.push_back("DISPLAY=" + session.display);
  if (session.xauthority) {
    environment_text.push_back("XAUTHORITY=" + *session.xauthority);
  }
  std::vector<char*> environment;
  for (std::string& entry : environment_text) {
    environment.push_back(entry.data());
  }
  environment.push_back(nullptr);
  const std::string home = session.account ? session.account->home.string() : std::string();
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    return base::error_from_errno(errno);
  }
  if (pid == 0) {
    const int report = status_write.get();
    if (::setsid() < 0 || ::dup2(input_read.get(), 0) < 0 || ::dup2(output_write.get(), 1) < 0) {
      child_failed(report, errno);
    }
    // The screen helper runs as the session's account: it gets its pipes and nothing else.
    detail::close_unhanded_on_exec(STDERR_FILENO + 1);
    give_child_the_starting_open_file_limit();
    if (session.account) {
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(session.account->gid) != 0 ||
          ::setuid(session.account->uid) != 0) {
        child_failed(report, errno);
      }
      if (::chdir(home.c_str()) != 0) {
        (void)!::chdir("/");
      }
    }
    // After the change of user, which clears it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      child_failed(report, errno);
    }
    if (::getppid() != parent) {
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), environment.data());
    child_failed(report, errno);
  }
  status_write = FileDescriptor(-1);
  input_read = FileDescriptor(-1);
  output_write = FileDescriptor(-1);
  int code = 0;
  ssize_t got = 0;
  do {
    got = ::read(status_read.get(), &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof code)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return base::error_from_errno(code);
  }
  return DesktopProcess{std::move(input_write), std::move(output_read), pid};
}

void end_desktop_process(int pid) {
  if (pid <= 0) {
    return;
  }
  (void)::kill(-pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

} // namespace quorvel::sys

#include "quorvel/sys/service_unit.h"

#include "quorvel/base/system_error.h"

#include <fmt/format.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

extern char** environ;

namespace quorvel::sys {
namespace {

namespace fs = std::filesystem;

// One word of a command line as systemd reads it: in double quotes with C escapes, and "%"
// and "$" doubled so that systemd expands nothing.
std::string unit_word(std::string_view word) {
  std::string quoted = "\"";
  for (char c : word) {
    switch (c) {
    case '"':
    case '\\':
      quoted += '\\';
      quoted += c;
      break;
    case '%':
      quoted += "%%";
      break;
    case '$':
      quoted += "$$";
      break;
    case '\n':
      quoted += "\\n";
      break;
    default:
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::optional<fs::path> variable_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return fs::path(value);
}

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

class MachineServiceControl final : public ServiceControl {
public:
  base::Result<CommandOutcome> systemctl(ServiceScope scope,
                                         const std::vector<std::string>& arguments) override {
    std::vector<std::string> words{"systemctl"};
    if (scope == ServiceScope::User) {
      words.emplace_back("--user");
    }
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    // Standard output and error each go to a file of their own, read once the call ended, so
    // that neither pipe can fill up while the other is waited on.
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    if (out == nullptr || err == nullptr) {
      const int failure = errno;
      if (out != nullptr)
        std::fclose(out);
      if (err != nullptr)
        std::fclose(err);
      return base::error_from_errno(failure);
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, ::fileno(out), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, ::fileno(err), STDERR_FILENO);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    CommandOutcome outcome;
    if (spawned == 0) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::rewind(out);
      std::rewind(err);
      outcome.output = read_all(::fileno(out));
      outcome.errors = read_all(::fileno(err));
    }
    std::fclose(out);
    std::fclose(err);
    if (spawned != 0) {
      return base::Error(std::string(SYSTEMCTL_NOT_AVAILABLE), base::ErrorKind::Unsupported);
    }
    return outcome;
  }
};

} // namespace

std::string service_unit_text(const ServiceDefinition& service, ServiceScope scope) {
  std::string command = unit_word(service.program.string());
  for (const std::string& argument : service.arguments) {
    command += " " + unit_word(argument);
  }
  return fmt::format("[Unit]\n"
                     "Description={}\n"
                     "\n"
                     "[Service]\n"
                     "Type=notify\n"
                     "ExecStart={}\n"
                     "Restart=on-failure\n"
                     "RestartSec={}\n"
                     "\n"
                     "[Install]\n"
                     "WantedBy={}\n",
                     service.description, command, service.restart_delay.count(),
                     scope == ServiceScope::System ? "multi-user.target" : "default.target");
}

base::Result<fs::path> service_unit_folder(ServiceScope scope) {
  if (auto configured = variable_path(std::string(UNIT_DIR_VARIABLE).c_str())) {
    return *configured;
  }
  if (scope == ServiceScope::System) {
    return fs::path("/etc/systemd/system");
  }
  if (auto config = variable_path("XDG_CONFIG_HOME")) {
    return *config / "systemd" / "user";
  }
  if (auto home = variable_path("HOME")) {
    return *home / ".config" / "systemd" / "user";
  }
  return base::Error("neither XDG_CONFIG_HOME nor HOME is set", base::ErrorKind::NotFound);
}

std::unique_ptr<ServiceControl> machine_service_control() {
  return std::make_unique<MachineServiceControl>();
}

base::Result<fs::path> own_program_path() {
  std::error_code code;
  fs::path path = fs::read_symlink("/proc/self/exe", code);
  if (code) {
    return base::error_from_code(code);
  }
  return path;
}

} // namespace quorvel::sys

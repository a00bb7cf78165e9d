#include "quorvel/sys/service_unit.h"

#include "quorvel/sys/program_run.h"

#include "quorvel/base/system_error.h"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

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

class MachineServiceControl final : public ServiceControl {
public:
  base::Result<CommandOutcome> systemctl(ServiceScope scope,
                                         const std::vector<std::string>& arguments) override {
    std::vector<std::string> words{"systemctl"};
    if (scope == ServiceScope::User) {
      words.emplace_back("--user");
    }
    words.insert(words.end(), arguments.begin(), arguments.end());
    const std::string program = words.front();
    words.erase(words.begin());
    auto ran = run_program(program, words);
    if (!ran) {
      return base::Error(std::string(SYSTEMCTL_NOT_AVAILABLE), base::ErrorKind::Unsupported);
    }
    return CommandOutcome{ran->status, std::move(ran->output), std::move(ran->errors)};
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
                     "{}"
                     "\n"
                     "[Install]\n"
                     "WantedBy={}\n",
                     service.description, command, service.restart_delay.count(),
                     service.delegates_cgroups ? "Delegate=yes\n" : "",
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

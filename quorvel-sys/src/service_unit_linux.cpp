#include "quorvel/sys/service_unit.h"

#include "quorvel/sys/program_run.h"
#include "quorvel/sys/state_file.h"

#include "quorvel/base/system_error.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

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
  std::string unit_lines;
  for (const std::string& dependency : service.dependencies) {
    unit_lines += fmt::format("Requires={0}.service\nAfter={0}.service\n", dependency);
  }
  if (service.start_limit_interval) {
    unit_lines += fmt::format("StartLimitIntervalSec={}\n", service.start_limit_interval->count());
  }
  std::string service_lines;
  if (!service.account.empty()) {
    service_lines += fmt::format("User={}\n", service.account);
  }
  if (!service.capabilities.empty()) {
    const std::string capabilities = fmt::format("{}", fmt::join(service.capabilities, " "));
    service_lines +=
        fmt::format("AmbientCapabilities={0}\nCapabilityBoundingSet={0}\n", capabilities);
  }
  if (service.no_new_privileges) {
    service_lines += "NoNewPrivileges=yes\n";
  }
  if (service.delegates_cgroups) {
    service_lines += "Delegate=yes\n";
  }
  if (service.open_files) {
    service_lines += fmt::format("LimitNOFILE={}\n", *service.open_files);
  }
  return fmt::format("[Unit]\n"
                     "Description={}\n"
                     "{}"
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
                     service.description, unit_lines, command, service.restart_delay.count(),
                     service_lines,
                     scope == ServiceScope::System ? "multi-user.target" : "default.target");
}

base::Result<fs::path> write_service_unit(const fs::path& folder, const ServiceDefinition& service,
                                          ServiceScope scope) {
  std::error_code code;
  fs::create_directories(folder, code);
  if (code) {
    return base::error_from_code(code).context("creating {}", folder.string());
  }
  fs::path unit = folder / service.name;
  unit += ".service";
  const std::string text = service_unit_text(service, scope);
  if (auto written = write_state_file(unit, base::as_bytes(text), FileSecrecy::Plain); !written) {
    return std::move(written).error();
  }
  return unit;
}

std::string_view service_state_name(std::string_view load_state, std::string_view active_state) {
  if (load_state == "not-found" || load_state.empty()) {
    return SERVICE_NOT_INSTALLED;
  }
  if (active_state == "active" || active_state == "reloading") {
    return SERVICE_RUNNING;
  }
  if (active_state == "activating") {
    return "StartPending";
  }
  if (active_state == "deactivating") {
    return "StopPending";
  }
  return SERVICE_STOPPED;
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

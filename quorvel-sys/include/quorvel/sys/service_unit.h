#pragma once
// Programs that run as background services: a systemd unit that the program writes itself,
// and the `systemctl` calls that load, start, stop and remove it.
//
// A service of the whole machine is a system unit in `/etc/systemd/system`; a person's own
// service a user unit in `$XDG_CONFIG_HOME/systemd/user` (else `~/.config/systemd/user`).
// `QUORVEL_UNIT_DIR` names another folder for either. The calls go through `ServiceControl`,
// so that tests check the unit text and the calls without systemd running the machine.

#include "quorvel/base/error.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sys {

inline constexpr std::string_view UNIT_DIR_VARIABLE = "QUORVEL_UNIT_DIR";
inline constexpr std::string_view SYSTEMCTL_NOT_AVAILABLE =
    "systemctl is not available on this system";

enum class ServiceScope { User, System };

struct ServiceDefinition {
  // The unit's name without ".service".
  std::string name;
  std::string description;
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // How long after a failure the service is started again.
  std::chrono::seconds restart_delay{1};
  // The service makes cgroups below its own (systemd's `Delegate=yes`), so that systemd leaves
  // them to it.
  bool delegates_cgroups = false;
};

// The unit file's text: a notifying service that is started again after it fails, wanted by
// the machine's or the person's default target.
std::string service_unit_text(const ServiceDefinition& service, ServiceScope scope);

// The folder of the units of `scope`. Fails (kind NotFound) for a user unit when neither
// `$XDG_CONFIG_HOME` nor `$HOME` is set.
base::Result<std::filesystem::path> service_unit_folder(ServiceScope scope);

// What a `systemctl` call printed and how it ended.
struct CommandOutcome {
  int status = 0;
  std::string output;
  std::string errors;
};

class ServiceControl {
public:
  virtual ~ServiceControl() = default;
  // Runs `systemctl` (with `--user` for a user unit) with `arguments` and waits for it.
  // Fails with `SYSTEMCTL_NOT_AVAILABLE` (kind Unsupported) when it cannot be started.
  virtual base::Result<CommandOutcome> systemctl(ServiceScope scope,
                                                 const std::vector<std::string>& arguments) = 0;
};

// The control of this machine's systemd.
std::unique_ptr<ServiceControl> machine_service_control();

// The path of the running program.
base::Result<std::filesystem::path> own_program_path();

} // namespace quorvel::sys

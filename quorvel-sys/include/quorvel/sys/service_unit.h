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
#include <optional>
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
  // The account it runs as; empty: root.
  std::string account;
  // Units that must run first; each is required and ordered before it.
  std::vector<std::string> dependencies;
  // The only capabilities the service has, kept for an account that is not root
  // ("CAP_NET_BIND_SERVICE").
  std::vector<std::string> capabilities;
  // Neither the service nor its children gain rights through set-user-ID programs.
  bool no_new_privileges = false;
  // The window in which systemd counts its restarts; none: systemd's own.
  std::optional<std::chrono::seconds> start_limit_interval;
  // How many files the service may hold open (`LimitNOFILE`); none: systemd's own.
  std::optional<unsigned> open_files;
};

// The unit file's text: a notifying service that is started again after it fails, wanted by
// the machine's or the person's default target.
std::string service_unit_text(const ServiceDefinition& service, ServiceScope scope);

// Writes the unit of `service` into `folder` (made when missing) as "<name>.service"; gives its
// path.
base::Result<std::filesystem::path> write_service_unit(const std::filesystem::path& folder,
                                                       const ServiceDefinition& service,
                                                       ServiceScope scope);

// The state of a service as the installers say it, from systemd's `LoadState` and
// `ActiveState`: SERVICE_NOT_INSTALLED for a unit systemd does not know, else "Running",
// "StartPending", "StopPending" or "Stopped".
inline constexpr std::string_view SERVICE_NOT_INSTALLED = "not installed";
inline constexpr std::string_view SERVICE_RUNNING = "Running";
inline constexpr std::string_view SERVICE_STOPPED = "Stopped";
std::string_view service_state_name(std::string_view load_state, std::string_view active_state);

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

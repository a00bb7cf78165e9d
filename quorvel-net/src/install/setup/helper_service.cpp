/*
 * Sets up and removes the helper service by joining the folder, program and unit steps. Installing
 * secures the state folder, places the programs, writes the unit and starts it, and the first
 * failure ends the run without undoing earlier steps.
 */
#include "quorvel/net/install/setup/helper_service.h"

#include "quorvel/net/install/places/folder_securing.h"
#include "quorvel/net/install/programs/program_placing.h"
#include "quorvel/net/install/setup/network_services.h"

namespace quorvel::net {
using base::Result;

sys::ServiceDefinition helper_service_definition(const std::filesystem::path& program) {
  return {.name = std::string(HELPER_SERVICE),
          .description = std::string(HELPER_SERVICE_TITLE),
          .program = program,
          .arguments = {"helper", "run", "--service"},
          .start_limit_interval = RESTART_COUNT_WINDOW};
}

Result<std::string> install_helper_service(const InstallerHost& host) {
  if (auto secured =
          secure_state_folder(host.places.helper_state, sys::FolderGuardMode::Replace, host.warn);
      !secured) {
    return std::move(secured).context("{}", NEEDS_ADMINISTRATOR).error();
  }
  auto programs = place_programs(host.own_program, host.places, host.units);
  if (!programs) {
    return programs.error();
  }
  // The unit names the placed path, not host.own_program, so the programs must be in place first.
  if (auto created = create_or_update_service(host.units, helper_service_definition(programs->net));
      !created) {
    return created.error();
  }
  const std::string state = service_state_text(host.units, HELPER_SERVICE);
  // Start is asked for only in the stopped state; a service that already runs is left as it is.
  if (state == sys::SERVICE_STOPPED) {
    if (auto started = start_service(host.units, HELPER_SERVICE); !started) {
      return std::move(started).context("{}", STARTING_HELPER).error();
    }
  }
  return std::string(HELPER_SET_UP);
}

Result<std::string> uninstall_helper_service(const InstallerHost& host) {
  if (!is_service_installed(host.units, HELPER_SERVICE)) {
    // Nothing to remove is a success with its own text, so a second uninstall does no harm.
    return std::string(HELPER_NOT_SET_UP);
  }
  if (auto removed = remove_services(host.units, {HELPER_SERVICE}); !removed) {
    return removed.error();
  }
  // The net service runs from the same program folder, so the folder goes only when that service
  // is not installed either.
  if (!is_service_installed(host.units, NET_SERVICE)) {
    remove_program_folder(host.own_program, host.places);
  }
  return std::string(HELPER_REMOVED);
}

} // namespace quorvel::net

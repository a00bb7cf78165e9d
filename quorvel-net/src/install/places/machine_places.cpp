/*
 * Gathers the folders the installer works with from the sys lookups, and tells whether a given
 * folder is the standard state folder of the net program.
 */
#include "quorvel/net/install/places/machine_places.h"

#include "quorvel/sys/install_folders.h"
#include "quorvel/sys/service_unit.h"
#include "quorvel/sys/state_folder.h"

namespace quorvel::net {
namespace fs = std::filesystem;

MachinePlaces MachinePlaces::standard() {
  auto units = sys::service_unit_folder(sys::ServiceScope::System);
  // A state folder that cannot be found becomes an empty path, not an error, so users of these
  // fields must expect one.
  return {.net_state = sys::service_folder(sys::Program::Net).value_or(fs::path()),
          .network_state = sys::service_folder(sys::Program::Network).value_or(fs::path()),
          .helper_state = sys::service_folder(sys::Program::Helper).value_or(fs::path()),
          .program_folder = sys::program_folder(),
          .installed_folders = sys::installed_program_folders(),
          .unit_folder = units ? *units : fs::path("/etc/systemd/system")};
}

bool is_default_net_state(const fs::path& folder) {
  const auto standard = sys::service_folder(sys::Program::Net);
  if (!standard) {
    return false;
  }
  // Dropping empty components makes "/var/lib/quorvel-net/" equal "/var/lib/quorvel-net".
  auto components = [](const fs::path& path) {
    std::vector<fs::path> parts;
    for (const fs::path& part : path) {
      if (!part.empty()) {
        parts.push_back(part);
      }
    }
    return parts;
  };
  // The comparison is by components alone and does not touch the disk: a symbolic link to the
  // standard folder, or a path with ".." in it, counts as different.
  return components(folder) == components(*standard);
}

} // namespace quorvel::net

/*
 * Finds the two service programs and makes sure both run from an install folder, copying them
 * there when they do not. place_programs starts from locate_programs, stops the services that may
 * be running the old copies, and then places each program with copy_into_folder.
 * remove_program_folder undoes the placing.
 */
#include "quorvel/net/install/programs/program_placing.h"

#include "quorvel/sys/install_folders.h"

#include "quorvel/base/system_error.h"

#include <fmt/format.h>

#include <system_error>

namespace quorvel::net {
namespace fs = std::filesystem;
using base::Result;

Result<ServicePrograms> locate_programs(const fs::path& own_program) {
  std::error_code code;
  // Links are resolved first, so the network program is looked for beside the real file and not
  // beside a link to it.
  fs::path net = fs::canonical(own_program, code);
  if (code) {
    return base::error_from_code(code).context("{}", LOCATING_THIS_PROGRAM);
  }
  fs::path network = net.parent_path() / NETWORK_PROGRAM_NAME;
  // symlink_status does not follow links, so a link under this name is refused just like a missing
  // file.
  if (!fs::is_regular_file(fs::symlink_status(network, code))) {
    return base::Error(fmt::format(PROGRAM_MISSING, network.string()), base::ErrorKind::NotFound);
  }
  return ServicePrograms{std::move(net), std::move(network)};
}

Result<ServicePrograms> place_programs(const fs::path& own_program, const MachinePlaces& places,
                                       const UnitHost& units) {
  auto located = locate_programs(own_program);
  if (!located) {
    return located;
  }
  // Both programs must already be in place to skip the copying; if one lies elsewhere, both are
  // copied.
  if (sys::lies_in_install_folder(located->net, places.installed_folders) &&
      sys::lies_in_install_folder(located->network, places.installed_folders)) {
    return located;
  }
  std::error_code code;
  fs::create_directories(places.program_folder, code);
  if (code) {
    return base::error_from_code(code).context(CREATING_FOLDER, places.program_folder.string());
  }
  // A running service's program is replaced only once it has stopped.
  if (auto stopped = stop_services(units, {NETWORK_SERVICE, NET_SERVICE}); !stopped) {
    return stopped.error();
  }
  ServicePrograms placed;
  for (auto [from, to] :
       {std::pair{&located->net, &placed.net}, std::pair{&located->network, &placed.network}}) {
    auto copied = copy_into_folder(*from, places.program_folder);
    if (!copied) {
      return copied.error();
    }
    *to = std::move(*copied);
  }
  // The stopped services are left stopped; starting them is up to the caller.
  return placed;
}

// Copies under a ".new" name and then renames. Both names are in one folder, so the rename swaps
// the file in whole, and a copy that fails halfway leaves the earlier program untouched.
Result<fs::path> copy_into_folder(const fs::path& file, const fs::path& folder) {
  const fs::path name = file.filename();
  // A path that ends in a slash has an empty filename.
  if (name.empty()) {
    return base::Error(std::string(PROGRAM_WITHOUT_NAME), base::ErrorKind::InvalidInput);
  }
  fs::path staged = folder / name;
  staged += ".new";
  const fs::path target = folder / name;
  std::error_code code;
  fs::copy_file(file, staged, fs::copy_options::overwrite_existing, code);
  if (!code) {
    fs::rename(staged, target, code);
  }
  if (code) {
    return base::error_from_code(code).context(COPYING_PROGRAM, file.string(), folder.string());
  }
  return target;
}

void remove_program_folder(const fs::path& own_program, const MachinePlaces& places) {
  std::error_code code;
  const fs::path folder = fs::weakly_canonical(places.program_folder, code);
  const fs::path running = fs::weakly_canonical(own_program, code);
  // The folder stays when the running program lies in it, so a program does not delete itself.
  if (sys::lies_in_install_folder(running, std::span(&folder, 1))) {
    return;
  }
  fs::remove_all(places.program_folder, code);
}

} // namespace quorvel::net

#include "quorvel/agent/updates/update_settings.h"

#include "quorvel/sys/install_folders.h"
#include "quorvel/sys/service_unit.h"

#include <system_error>

// A setting of the build (CMake QUORVEL_AGENT_BUILD); the release key is proto's.
#ifndef QUORVEL_AGENT_BUILD
#error "QUORVEL_AGENT_BUILD must give the build number"
#endif

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;

// Whether `path` is `folder` or lies below it, by whole components.
bool lies_under(const fs::path& path, const fs::path& folder) {
  auto inside = path.begin();
  for (const fs::path& part : folder) {
    // A trailing separator reads as an empty last component.
    if (part.empty()) {
      continue;
    }
    if (inside == path.end() || *inside != part) {
      return false;
    }
    ++inside;
  }
  return true;
}

} // namespace

UpdateBuild this_build() {
  UpdateBuild build;
  build.build = QUORVEL_AGENT_BUILD;
  if (auto program = sys::own_program_path()) {
    std::error_code code;
    fs::path canonical = fs::canonical(*program, code);
    if (!code) {
      build.program = std::move(canonical);
    }
  }
  build.install_folders = sys::installed_program_folders();
  return build;
}

std::optional<InstallKind> installed_copy_kind(const fs::path& program,
                                               std::span<const fs::path> folders) {
  for (const fs::path& folder : folders) {
    bool installed = lies_under(program, folder);
    if (!installed) {
      std::error_code code;
      const fs::path canonical = fs::canonical(folder, code);
      installed = !code && lies_under(program, canonical);
    }
    if (installed) {
      return InstallKind{std::string(sys::INSTALL_TARGET), std::string(sys::INSTALLER_FILE_NAME)};
    }
  }
  return std::nullopt;
}

UpdateSettings prepare_update_settings(const fs::path& state_folder, const UpdateBuild& build) {
  UpdateSettings settings;
  settings.updates = state_folder / UPDATES_FOLDER;
  settings.release_key = build.release_key;
  settings.build = build.build;
  if (build.program) {
    settings.install_kind = installed_copy_kind(*build.program, build.install_folders);
  }
  settings.install = build.install;
  return settings;
}

void start_update_status(const UpdateSettings& settings, SharedUpdateStatus& status) {
  std::error_code ignored;
  fs::remove_all(settings.updates, ignored);
  UpdateStatus start{UpdateStatus::Ready{}};
  if (settings.build == 0) {
    start.value = UpdateStatus::Cannot{std::string(UPDATE_DEVELOPMENT_BUILD)};
  } else if (!settings.install_kind) {
    start.value = UpdateStatus::Cannot{std::string(UPDATE_NOT_INSTALLED)};
  }
  set_agent_update_status(status, std::move(start));
}

} // namespace quorvel::agent

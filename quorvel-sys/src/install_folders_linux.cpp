#include "quorvel/sys/install_folders.h"

#include <system_error>

namespace quorvel::sys {

namespace {

// Whether `path` is `folder` or lies below it, by whole components.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto inside = path.begin();
  for (const std::filesystem::path& part : folder) {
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

std::filesystem::path program_folder() {
  return "/opt/quorvel";
}

std::vector<std::filesystem::path> installed_program_folders() {
  return {"/usr/bin", program_folder()};
}

bool lies_in_install_folder(const std::filesystem::path& program,
                            std::span<const std::filesystem::path> folders) {
  for (const std::filesystem::path& folder : folders) {
    if (lies_under(program, folder)) {
      return true;
    }
    std::error_code code;
    const std::filesystem::path canonical = std::filesystem::canonical(folder, code);
    if (!code && lies_under(program, canonical)) {
      return true;
    }
  }
  return false;
}

} // namespace quorvel::sys

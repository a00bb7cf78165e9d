/*
 * Finds the downloads folder: the system's own entry, else "Downloads" under the profile, else the
 * current directory.
 */
#include "quorvel/desktop/downloads/downloads_folder.h"

namespace quorvel::desktop {

std::filesystem::path find_downloads_folder(const KnownFolderLookup& lookup) {
  if (auto downloads = lookup(sys::KnownFolder::Downloads)) {
    return *downloads;
  }
  if (auto profile = lookup(sys::KnownFolder::Profile)) {
    return *profile / "Downloads";
  }
  return ".";
}

const std::filesystem::path& downloads_folder() {
  // Looked up once, at the first call; a folder moved later is noticed after a restart.
  static const std::filesystem::path folder = find_downloads_folder(sys::known_folder);
  return folder;
}

} // namespace quorvel::desktop

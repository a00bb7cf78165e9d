/*
 * Writes a settings file anew, creating its folder first and moving a present file that the
 * caller's check cannot read out of the way.
 */
#include "quorvel/desktop/settings_files/settings_file.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/log.h"

#include <system_error>

namespace quorvel::desktop {

base::Result<void>
replace_settings_file(const std::filesystem::path& folder, std::string_view name,
                      std::string_view damaged_name, std::string_view text,
                      const std::function<bool(const std::filesystem::path&)>& reads) {
  const std::filesystem::path path = folder / name;
  std::error_code failed;
  std::filesystem::create_directories(folder, failed);
  if (failed) {
    return base::Error(failed.message(), base::ErrorKind::Other)
        .context("writing {}", path.string());
  }
  // A missing file skips the check, so a first save goes straight to the write.
  if (std::filesystem::exists(path, failed) && !reads(path)) {
    // The rename must succeed before the write below, or the unreadable text would be lost; it
    // replaces an earlier file of the damaged name.
    std::filesystem::rename(path, folder / damaged_name, failed);
    if (failed) {
      return base::Error(failed.message(), base::ErrorKind::Other)
          .context("keeping {} aside", path.string());
    }
    base::log::Logger("quorvel::settings")
        .warn("kept the unreadable {} as {}", path.string(), (folder / damaged_name).string());
  }
  return sys::write_state_file(path, base::as_bytes(text), sys::FileSecrecy::Plain);
}

} // namespace quorvel::desktop

#include "quorvel/desktop/state_files/settings_file.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/log.h"
#include "quorvel/base/utf8_text.h"

#include <system_error>

namespace quorvel::desktop {

base::Result<std::string> read_settings_text(const std::filesystem::path& path) {
  auto bytes = sys::read_file(path);
  if (!bytes) {
    return std::move(bytes.error()).context("reading {}", path.string());
  }
  std::string text(base::as_text(*bytes));
  if (!base::is_valid_utf8(text)) {
    return base::Error("the file is not UTF-8 text", base::ErrorKind::InvalidData)
        .context("reading {}", path.string());
  }
  return text;
}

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
  if (std::filesystem::exists(path, failed) && !reads(path)) {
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

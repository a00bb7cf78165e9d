/*
 * Finds the user's SSH folder and tells whether its config takes in the app's own entry, which
 * needs both the include line and the file quorvel/config below that folder.
 */
#include "quorvel/desktop/ssh/ssh_config.h"

#include "quorvel/sys/known_folders.h"
#include "quorvel/sys/state_file.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/bytes.h"
#include "quorvel/base/utf8_text.h"

namespace quorvel::desktop {
namespace {

// ASCII white space as SSH's configuration reader skips it.
constexpr std::string_view WHITE_SPACE = " \t\n\f\r";

std::string_view trimmed_config_line(std::string_view line) {
  return base::trim_ascii_white_space(line, WHITE_SPACE);
}

} // namespace

base::Result<bool> ssh_config_has_app_entry(const std::filesystem::path& ssh_folder) {
  const std::filesystem::path path = ssh_folder / "config";
  auto bytes = sys::read_file(path);
  if (!bytes) {
    // Having no config file is an ordinary state without the entry; other read failures go to the
    // caller.
    if (bytes.error().kind() == base::ErrorKind::NotFound) {
      return false;
    }
    return std::move(bytes.error()).context("reading {}", path.string());
  }
  std::string_view text = base::as_text(*bytes);
  if (!base::is_valid_utf8(text)) {
    return base::Error("the file is not UTF-8 text", base::ErrorKind::InvalidData)
        .context("reading {}", path.string());
  }
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = trimmed_config_line(text.substr(0, end));
    // Without a final line feed end is npos, and end + 1 would wrap to 0 and never shorten the
    // text.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // The trimmed line must equal SSH_INCLUDE_LINE exactly, so a differently spelled include does
    // not count. The first match decides, and a failed look-up of the included file counts as
    // absent.
    if (line == SSH_INCLUDE_LINE) {
      std::error_code failed;
      return std::filesystem::exists(ssh_folder / "quorvel" / "config", failed) && !failed;
    }
  }
  return false;
}

std::optional<std::filesystem::path> ssh_folder() {
  if (auto home = sys::known_folder(sys::KnownFolder::Profile)) {
    return *home / ".ssh";
  }
  return std::nullopt;
}

} // namespace quorvel::desktop

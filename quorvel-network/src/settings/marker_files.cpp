/*
 * Keeps yes-or-no settings as empty files whose presence is the value, and reads the three-way
 * subnets choice from two of them.
 */
#include "quorvel/network/settings/marker_files.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/system_error.h"

#include <system_error>

namespace quorvel::network {

bool marker_exists(const std::filesystem::path& state_dir, std::string_view name) {
  std::error_code failed;
  const std::filesystem::file_status status = std::filesystem::status(state_dir / name, failed);
  // A status that cannot be read, for lack of permission say, counts as no marker.
  return !failed && std::filesystem::exists(status);
}

base::Result<void> set_marker_file(const std::filesystem::path& state_dir, std::string_view name,
                                   bool on) {
  const std::filesystem::path path = state_dir / name;
  if (on) {
    return sys::write_state_file(path, {}, sys::FileSecrecy::Plain);
  }
  std::error_code failed;
  // Removing a file that is not there is no error, so clearing a marker twice succeeds.
  std::filesystem::remove(path, failed);
  if (failed) {
    return base::error_from_code(failed).context("writing {}", path.string());
  }
  return {};
}

SubnetsChoice read_subnets_choice(const std::filesystem::path& state_dir) {
  // Checked first, so Off wins when both markers exist.
  if (marker_exists(state_dir, NO_SUBNETS_MARKER)) {
    return SubnetsChoice::Off;
  }
  if (marker_exists(state_dir, SUBNETS_MARKER)) {
    return SubnetsChoice::On;
  }
  return SubnetsChoice::NotChosen;
}

} // namespace quorvel::network

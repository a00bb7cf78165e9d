/*
 * Keeps HTTPS choices as files in the state folder, where the presence of a file is the choice and
 * its content means nothing. The trust choice is one such marker; the behind files are a .csr and
 * .crt pair under a normalised name.
 */
#include "quorvel/agent/https/https_choices.h"

#include "quorvel/agent/state/state_file_context.h"

#include "quorvel/proto/dns_names.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/system_error.h"

#include <system_error>

namespace quorvel::agent {

base::Result<void> set_https_marker(const std::filesystem::path& state_folder,
                                    std::string_view name, Marker marker) {
  const std::filesystem::path folder = state_folder / HTTPS_FOLDER;
  const std::filesystem::path file = folder / name;
  // Removing a missing file sets no error code, so switching off twice succeeds.
  if (marker == Marker::Absent) {
    std::error_code code;
    std::filesystem::remove(file, code);
    if (code) {
      return base::error_from_code(code).context("{}", HTTPS_REMOVING_CHOICE);
    }
    return base::ok();
  }
  // The folder has to exist before the marker can be created in it.
  if (auto created = create_state_folder(folder); !created) {
    return created;
  }
  auto written = sys::create_and_write_file(file, {}, sys::FileSecrecy::Plain);
  if (!written) {
    // The file's own failure, beneath the one context of writing it.
    return with_writing_context<void>(
        base::Error(written.error().root_cause(), written.error().kind()), file);
  }
  return base::ok();
}

base::Result<void> set_https_trust_choice(const std::filesystem::path& state_folder,
                                          HttpsTrust choice) {
  return set_https_marker(state_folder, HTTPS_TRUST_FILE,
                          choice == HttpsTrust::On ? Marker::Present : Marker::Absent);
}

// A failed lookup counts as no choice.
bool https_trust_choice_exists(const std::filesystem::path& state_folder) {
  std::error_code code;
  return std::filesystem::exists(state_folder / HTTPS_FOLDER / HTTPS_TRUST_FILE, code);
}

base::Result<void> remove_https_behind_files(const std::filesystem::path& state_folder,
                                             std::string_view name) {
  // The name becomes part of a path, so an invalid one ends here, before a file is touched.
  auto normalised = proto::normalize_dns_name(name);
  if (!normalised) {
    return normalised.error();
  }
  const std::filesystem::path behind = state_folder / HTTPS_FOLDER / HTTPS_BEHIND_FOLDER;
  const std::filesystem::path request = behind / (*normalised + ".csr");
  std::error_code code;
  // Looks at the entry itself, so a dangling link still counts as a request.
  if (!std::filesystem::exists(std::filesystem::symlink_status(request, code))) {
    return base::Error::of_kind(base::ErrorKind::NotFound, HTTPS_NOTHING_ASKED, *normalised);
  }
  if (!std::filesystem::remove(request, code) && code) {
    return base::error_from_code(code);
  }
  // The certificate may not have been issued yet, so its absence is no failure.
  std::filesystem::remove(behind / (*normalised + ".crt"), code);
  return base::ok();
}

// Without a name it removes the entries that have none. Names are compared exactly, so spelling
// and case must match.
void remove_https_name_entry(std::vector<proto::Front>& fronts,
                             const std::optional<std::string>& name) {
  std::erase_if(fronts, [&name](const proto::Front& front) { return front.name == name; });
}

} // namespace quorvel::agent

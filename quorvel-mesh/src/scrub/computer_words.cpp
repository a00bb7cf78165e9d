/*
 * Builds the scrubber's starting list of words that identify this computer and its users, from the
 * computer name, environment variables, the profile folder and the account folders. Sources may
 * repeat each other: add_scrub_word ignores a word whose parts it already knows, so the first
 * source to give a word also settles its kind.
 */
#include "quorvel/mesh/scrub/computer_words.h"

#include "quorvel/mesh/scrub/known_words.h"

#include "quorvel/sys/account_folders.h"
#include "quorvel/sys/computer_name.h"
#include "quorvel/sys/known_folders.h"

#include "quorvel/base/code_points.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace quorvel::mesh::scrub {
namespace {

// Bytes that are not UTF-8 as U+FFFD.
std::string as_text(std::string_view bytes) {
  std::string text;
  for (std::size_t at = 0; at < bytes.size();) {
    base::append_code_point(text, base::next_code_point(bytes, at));
  }
  return text;
}

} // namespace

Scrubber collect_scrub_words() {
  Scrubber scrubber;
  add_scrub_word(scrubber, as_text(sys::computer_name()), "host");
  constexpr std::array<std::string_view, 6> VARIABLES{"USER",         "USERNAME", "LOGNAME",
                                                      "COMPUTERNAME", "HOSTNAME", "USERDOMAIN"};
  for (std::string_view variable : VARIABLES) {
    // An unset variable gives null and is passed over. The copy into a std::string supplies the
    // terminating zero that getenv needs.
    if (const char* value = std::getenv(std::string(variable).c_str())) {
      const bool names_user = variable.find("USER") != std::string_view::npos;
      add_scrub_word(scrubber, as_text(value), names_user ? "user" : "host");
    }
  }
  if (const auto profile = sys::known_folder(sys::KnownFolder::Profile)) {
    // "/home/ann/" names its last component too.
    std::filesystem::path folder = *profile;
    if (!folder.has_filename()) {
      folder = folder.parent_path();
    }
    add_scrub_word(scrubber, as_text(folder.filename().string()), "user");
  }
  for (const std::string& name : sys::user_folder_names(sys::users_folder())) {
    add_scrub_word(scrubber, as_text(name), "user");
  }
  return scrubber;
}

// Three kinds pass through and any other becomes "device", so "user" gives "device". A kind passed
// through is a view of the caller's own text and lives only as long as that text.
std::string_view app_name_label_kind(std::string_view kind) {
  if (kind == "email" || kind == "host" || kind == "name") {
    return kind;
  }
  return "device";
}

} // namespace quorvel::mesh::scrub

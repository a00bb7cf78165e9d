#pragma once
// The list of the network's authorities that the server put into the machine's root store,
// `authorities.json` in its state folder, so that exactly those come out again. A JSON array,
// pretty-printed as the change journal is:
//
//     [
//       {
//         "serial": "11223344",
//         "path": null,
//         "thumbprint": "0a1b...40 hexadecimal digits"
//       }
//     ]
//
// Reading: `serial` is a required string; `path` and `thumbprint` may be missing or null;
// unknown members are ignored; a member given twice, anything after the array or text that is
// no JSON make the file damaged. A damaged file is logged and read as empty; it stays until
// the next write or clean-up replaces or deletes it.

#include "quorvel/base/error.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::net {

inline constexpr std::string_view AUTHORITIES_FILE = "authorities.json";
inline constexpr std::string_view AUTHORITIES_TEMPORARY_FILE = "authorities.json.new";
inline constexpr std::string_view AUTHORITIES_LOG_TARGET = "quorvel_net::system::authorities";
inline constexpr std::string_view AUTHORITIES_PLATFORM_LOG_TARGET =
    "quorvel_net::system::authorities::platform";

// One authority the server added.
struct Added {
  std::string serial; // hexadecimal digits
  // Kept from records of older versions; written as absent, never used.
  std::optional<std::string> path;
  // 40 hexadecimal digits; records of older versions have none.
  std::optional<std::string> thumbprint;
  friend bool operator==(const Added&, const Added&) = default;
};

// Fails (kind InvalidData) with "path contains invalid UTF-8 characters" for such a path.
base::Result<std::string> format_added_authorities(std::span<const Added> added);
// Fails (kind InvalidData) with a message that says what is wrong.
base::Result<std::vector<Added>> parse_added_authorities(std::string_view text);

// The records of `state_dir`'s list; none when there is no file or it is damaged (a warning).
// Fails with "reading <path>" over the system's error.
base::Result<std::vector<Added>> load_added_authorities(const std::filesystem::path& state_dir);
// Writes the whole list beside the old one and moves it over it. Fails with "writing <path>"
// (of the temporary file, or of the list when the move fails) over the system's error.
base::Result<void> save_added_authorities(const std::filesystem::path& state_dir,
                                          std::span<const Added> added);

} // namespace quorvel::net

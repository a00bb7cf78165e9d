#pragma once
// Whether the person's SSH programs reach the network's machines: their configuration
// (`~/.ssh/config`) includes the app's own (`~/.ssh/quorvel/config`) by the line
//
//     Include quorvel/config

#include "quorvel/base/error.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view SSH_INCLUDE_LINE = "Include quorvel/config";

// True when the folder's "config" has the include line (white space around it aside; same case,
// one space) and the app's own file is there. A missing "config" is false; any other failure to
// read it, text that is not UTF-8 among them, is the error.
base::Result<bool> ssh_config_has_app_entry(const std::filesystem::path& ssh_folder);

// The person's SSH folder: ".ssh" in `$HOME`, else in the account's home; none when neither is
// known.
std::optional<std::filesystem::path> ssh_folder();

} // namespace quorvel::desktop

#pragma once
// The person's well-known folders.
//
// Downloads comes from the XDG user-dirs file (`$XDG_CONFIG_HOME/user-dirs.dirs`, else
// `~/.config/user-dirs.dirs`, entry `XDG_DOWNLOAD_DIR`); the profile folder is `$HOME`, else
// the account's home folder.

#include <filesystem>
#include <optional>

namespace quorvel::sys {

enum class KnownFolder { Downloads, Profile };

// The folder, or nothing when the system cannot name it.
std::optional<std::filesystem::path> known_folder(KnownFolder folder);

// The folder that holds the people's home folders, one per person, named as the person.
std::filesystem::path users_folder();

} // namespace quorvel::sys

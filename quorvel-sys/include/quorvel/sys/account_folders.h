#pragma once
// The accounts of this computer as the users folder (sys/known_folders.h) shows them: a problem
// report leaves their names out.

#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::sys {

// The names of the folders (not links) directly under `folder`, sorted, without the folders
// that belong to no person ("public", "shared", "default", "all users", "default user" in any
// letter case, and "lost+found"); empty when the folder cannot be listed.
std::vector<std::string> user_folder_names(const std::filesystem::path& folder);

} // namespace quorvel::sys

#pragma once
// The default folder for files the app saves.

#include "quorvel/sys/known_folders.h"

#include <filesystem>
#include <functional>
#include <optional>

namespace quorvel::desktop {

using KnownFolderLookup = std::function<std::optional<std::filesystem::path>(sys::KnownFolder)>;

// The Downloads folder; else "Downloads" in the profile folder; else ".".
std::filesystem::path find_downloads_folder(const KnownFolderLookup& lookup);

// `find_downloads_folder` with the system's folders, worked out on the first call and kept
// for the life of the process; concurrent first calls compute it once.
const std::filesystem::path& downloads_folder();

} // namespace quorvel::desktop

#pragma once
// Comparing two spellings of a folder path without touching the disk.

#include <filesystem>

namespace quorvel::sys {

// Whether two spellings name the same folder, ignoring redundant separators and dots.
bool is_same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace quorvel::sys

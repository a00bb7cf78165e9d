#pragma once
// Long texts made short for narrow places: identifiers cut in the middle, local paths shown
// from the person's own folder on, and counts of bytes in the unit that fits them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop::kit {

// Up to 16 bytes as they are; longer ones as their first 8 bytes, "…" and their last 6, the
// cuts moved onto character boundaries.
std::string shorten_id_text(std::string_view text);

// The path after `profile` when it lies inside it (compared component by component), else the
// whole path.
std::string display_path_short(const std::filesystem::path& path,
                               const std::optional<std::filesystem::path>& profile);
// The same with the person's profile folder.
std::string display_path_short(const std::filesystem::path& path);

// "812 B", "14.6 KB", "3.0 MB": below 1000 bytes the number, otherwise divided by 1000 (not
// 1024) while it stays 1000 or more, up to TB, with one decimal.
std::string byte_count_text(std::uint64_t bytes);

} // namespace quorvel::desktop::kit

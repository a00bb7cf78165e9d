#pragma once
// Long texts made short for narrow places: identifiers cut in the middle, and local paths shown
// from the person's own folder on.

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

} // namespace quorvel::desktop::kit

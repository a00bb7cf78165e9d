/*
 * Shortens ids, paths and byte counts for display. Ids keep their two ends, paths lose the leading
 * profile folder, and sizes are given in decimal units with one digit after the point. The results
 * are for reading only, since the part left out can't be recovered from them.
 */
#include "quorvel/desktop/kit/short_texts.h"

#include "quorvel/desktop/kit/text_layout.h"

#include "quorvel/sys/known_folders.h"

#include <fmt/format.h>

#include <array>

namespace quorvel::desktop::kit {

namespace {

bool continues_a_character(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

} // namespace

std::string shorten_id_text(std::string_view text) {
  // Lengths are in bytes. An ASCII id of 18, "0123456789abcdefgh", keeps its first 8 and last 6:
  // "01234567", the ellipsis, "cdefgh".
  if (text.size() <= 16) {
    return std::string(text);
  }
  // For texts that are not ASCII the head gets shorter and the tail longer, so neither cut
  // falls inside a character.
  std::size_t head = 8;
  while (head > 0 && continues_a_character(text[head])) {
    --head;
  }
  std::size_t tail = text.size() - 6;
  while (tail > head && continues_a_character(text[tail])) {
    --tail;
  }
  std::string out(text.substr(0, head));
  out += ELLIPSIS;
  out += text.substr(tail);
  return out;
}

std::string display_path_short(const std::filesystem::path& path,
                               const std::optional<std::filesystem::path>& profile) {
  if (!profile || profile->empty()) {
    return path.string();
  }
  auto inside = path.begin();
  for (auto part = profile->begin(); part != profile->end(); ++part) {
    // A profile written with a final "/" ends in an empty component.
    if (part->empty() && std::next(part) == profile->end()) {
      break;
    }
    // Compares whole components, so "/home/user2" is not taken to be inside "/home/user".
    if (inside == path.end() || *inside != *part) {
      return path.string();
    }
    ++inside;
  }
  std::filesystem::path rest;
  for (; inside != path.end(); ++inside) {
    rest /= *inside;
  }
  // The profile folder itself leaves nothing over and is shown in full.
  return rest.empty() ? path.string() : rest.string();
}

std::string display_path_short(const std::filesystem::path& path) {
  return display_path_short(path, sys::known_folder(sys::KnownFolder::Profile));
}

std::string byte_count_text(std::uint64_t bytes) {
  if (bytes < 1000) {
    return fmt::format("{} B", bytes);
  }
  constexpr std::array<std::string_view, 4> UNITS{"KB", "MB", "GB", "TB"};
  double size = static_cast<double>(bytes) / 1000;
  std::size_t unit = 0;
  // Stops at the last unit, so 5000 TB stays "5000.0 TB"; 2,500,000 bytes take one step and give
  // "2.5 MB".
  while (size >= 1000 && unit + 1 < UNITS.size()) {
    size /= 1000;
    ++unit;
  }
  return fmt::format("{:.1f} {}", size, UNITS[unit]);
}

} // namespace quorvel::desktop::kit

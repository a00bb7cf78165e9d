#include "quorvel/desktop/people/tag_lists.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/utf8_text.h"

namespace quorvel::desktop {

std::vector<std::string> split_tags(std::string_view typed) {
  std::vector<std::string> tags;
  std::size_t at = 0;
  while (at <= typed.size()) {
    const std::size_t end = std::min(typed.find_first_of(", ", at), typed.size());
    // Tabs and other white space stay inside a piece and are trimmed from its ends only.
    const std::string_view piece = base::trim_white_space(typed.substr(at, end - at));
    if (!piece.empty()) {
      tags.push_back(base::lower_case(piece));
    }
    at = end + 1;
  }
  return tags;
}

} // namespace quorvel::desktop

#include "quorvel/base/utf8_text.h"

#include "quorvel/base/code_points.h"

namespace quorvel::base {

std::string_view trim_white_space(std::string_view text) {
  // Leading: step forward over white space code points.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!is_white_space(next_code_point(text, next))) {
      break;
    }
    start = next;
  }
  // Trailing: find the last code point that is not white space.
  std::size_t end = start;
  for (std::size_t at = start; at < text.size();) {
    if (!is_white_space(next_code_point(text, at))) {
      end = at;
    }
  }
  return text.substr(start, end - start);
}

bool is_valid_utf8(std::string_view text) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    // U+FFFD is read both from bad bytes and from its own encoding, which is valid.
    if (next_code_point(text, at) == REPLACEMENT_CHARACTER &&
        text.substr(start, at - start) != REPLACEMENT) {
      return false;
    }
  }
  return true;
}

} // namespace quorvel::base

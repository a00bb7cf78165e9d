/*
 * Turns UTF-8 text into code points and back, so that the scrubbing steps can index by character
 * instead of by byte.
 */
#include "characters.h"

#include "quorvel/base/ascii_text.h"

namespace quorvel::mesh::scrub {

Chars to_chars(std::string_view text) {
  Chars chars;
  chars.reserve(text.size());
  // next_code_point moves `at` forward itself, so the loop has no step.
  for (std::size_t at = 0; at < text.size();) {
    chars.push_back(base::next_code_point(text, at));
  }
  return chars;
}

std::string to_text(CharsView chars) {
  std::string text;
  text.reserve(chars.size());
  for (char32_t c : chars) {
    base::append_code_point(text, c);
  }
  return text;
}

Chars lower_chars(char32_t c) {
  if (c < 0x80) {
    return Chars(1, base::ascii_lower(static_cast<char>(c)));
  }
  return to_chars(base::lower_case(c));
}

} // namespace quorvel::mesh::scrub

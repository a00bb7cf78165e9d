/*
 * Classifies code points and decodes UTF-8 one character at a time through ICU.
 */
#include "people_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quorvel::mesh::detail {

bool is_white_space(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

bool is_control(char32_t c) {
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f);
}

// `at` must be below text.size(), since U8_NEXT reads a byte before it checks the length. It moves
// `at` past what it read, so a loop over bad input still ends.
char32_t next_character(std::string_view text, std::size_t& at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto index = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(bytes, index, length, c); // NOLINT(bugprone-inc-dec-in-conditions): ICU macro
  at = static_cast<std::size_t>(index);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

} // namespace quorvel::mesh::detail

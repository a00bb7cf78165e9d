#include "quorvel/base/code_points.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace quorvel::base {

char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data()); // NOLINT
  auto index = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  // ICU's stepping macro advances `index` past the code point, or past the bad bytes.
  U8_NEXT(bytes, index, static_cast<std::int32_t>(text.size()), c); // NOLINT
  at = static_cast<std::size_t>(index);
  return c < 0 ? REPLACEMENT_CHARACTER : static_cast<char32_t>(c);
}

bool is_white_space(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

bool is_upper_case(char32_t c) {
  return u_isUUppercase(static_cast<UChar32>(c)) != 0;
}

bool is_lower_case(char32_t c) {
  return u_isULowercase(static_cast<UChar32>(c)) != 0;
}

} // namespace quorvel::base

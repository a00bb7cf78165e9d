#pragma once
// Stepping through UTF-8 text one code point at a time, for the checks of typed texts.

#include <unicode/umachine.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel::proto::detail {

// The code point that starts at byte `at` (-1 for bytes that are not UTF-8); `next` becomes
// the byte after it.
inline UChar32 code_point_at(std::string_view text, std::size_t at, std::size_t& next) {
  auto index = static_cast<int32_t>(at);
  UChar32 c = 0;
  // ICU's own stepping macro; it advances `index` past the code point.
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), index, // NOLINT
          static_cast<int32_t>(text.size()), c);
  next = static_cast<std::size_t>(index);
  return c;
}

// Whether any code point of `text` (bytes that are not UTF-8 skipped) satisfies `test`.
template <class Test> bool any_code_point(std::string_view text, Test test) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t next = 0;
    const UChar32 c = code_point_at(text, at, next);
    if (c >= 0 && test(c)) {
      return true;
    }
    at = next;
  }
  return false;
}

} // namespace quorvel::proto::detail

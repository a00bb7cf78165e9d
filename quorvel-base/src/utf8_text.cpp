#include "quorvel/base/utf8_text.h"

#include "quorvel/base/code_points.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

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
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data()); // NOLINT
  const std::size_t length = text.size();
  std::size_t i = 0;
  while (i < length) {
    // Text on the wire and in files is mostly ASCII: skip it eight bytes at a time.
    if (length - i >= 8) {
      std::uint64_t block = 0;
      std::memcpy(&block, data + i, sizeof block);
      if ((block & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    UChar32 code_point = 0;
    U8_NEXT(data, i, length, code_point); // NOLINT(bugprone-inc-dec-in-conditions): ICU's macro
    if (code_point < 0) {
      return false;
    }
  }
  return true;
}

namespace {

// The root locale: the app's texts are not mapped by the language of the computer.
template <class Map> std::string mapped(std::string_view text, Map map) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  map(unicode);
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

} // namespace

std::string to_upper_case(std::string_view text) {
  return mapped(text, [](icu::UnicodeString& unicode) { unicode.toUpper(icu::Locale::getRoot()); });
}

std::string replace_invalid_utf8(std::string text) {
  if (is_valid_utf8(text)) {
    return text;
  }
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = at;
    if (next_code_point(text, at) == REPLACEMENT_CHARACTER) {
      out += REPLACEMENT;
    } else {
      out.append(text, start, at - start);
    }
  }
  return out;
}

} // namespace quorvel::base

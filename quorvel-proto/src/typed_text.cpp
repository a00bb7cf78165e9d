#include "quorvel/proto/typed_text.h"

#include "code_points.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace quorvel::proto {
namespace {

icu::UnicodeString unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

} // namespace

std::string_view trim_white_space(std::string_view text) {
  // Leading: step forward over white space code points.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = 0;
    UChar32 c = detail::code_point_at(text, start, next);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      break;
    }
    start = next;
  }
  // Trailing: find the last code point that is not white space.
  std::size_t end = start;
  for (std::size_t at = start; at < text.size();) {
    std::size_t next = 0;
    UChar32 c = detail::code_point_at(text, at, next);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      end = next;
    }
    at = next;
  }
  return text.substr(start, end - start);
}

std::string to_lower_text(std::string_view text) {
  icu::UnicodeString copy = unicode(text);
  copy.toLower(icu::Locale::getRoot());
  return utf8(copy);
}

std::string to_upper_text(std::string_view text) {
  icu::UnicodeString copy = unicode(text);
  copy.toUpper(icu::Locale::getRoot());
  return utf8(copy);
}

} // namespace quorvel::proto

#include "quorvel/proto/typed_text.h"

#include "quorvel/base/code_points.h"

#include <unicode/locid.h>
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
    std::size_t next = start;
    if (!base::is_white_space(base::next_code_point(text, next))) {
      break;
    }
    start = next;
  }
  // Trailing: find the last code point that is not white space.
  std::size_t end = start;
  for (std::size_t at = start; at < text.size();) {
    if (!base::is_white_space(base::next_code_point(text, at))) {
      end = at;
    }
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

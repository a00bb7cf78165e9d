#include "quorvel/proto/typed_text.h"

#include "quorvel/base/utf8_text.h"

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
  return base::trim_white_space(text);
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

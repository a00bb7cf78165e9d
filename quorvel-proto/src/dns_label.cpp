#include "quorvel/proto/dns_label.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quorvel::proto {
namespace {
constexpr std::size_t MAX_LABEL_BYTES = 63;
constexpr std::string_view FALLBACK_LABEL = "network";

bool is_label_character(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
} // namespace

std::string dns_label_of_name(std::string_view name) {
  if (std::size_t at = name.find('@'); at != std::string_view::npos) {
    name = name.substr(0, at);
  }
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  text.toLower(icu::Locale::getRoot());

  // Every other character becomes a dash; runs of dashes collapse and none is left at the
  // start, which is what splitting at dashes and joining the pieces gives.
  std::string label;
  bool pending_dash = false;
  for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
    char32_t c = static_cast<char32_t>(text.char32At(i));
    if (!is_label_character(c)) {
      pending_dash = true;
      continue;
    }
    if (pending_dash && !label.empty()) {
      label.push_back('-');
    }
    pending_dash = false;
    label.push_back(static_cast<char>(c));
  }
  if (label.size() > MAX_LABEL_BYTES) {
    label.resize(MAX_LABEL_BYTES);
  }
  while (!label.empty() && label.back() == '-') {
    label.pop_back();
  }
  return label.empty() ? std::string(FALLBACK_LABEL) : label;
}

} // namespace quorvel::proto

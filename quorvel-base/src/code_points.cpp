#include "quorvel/base/code_points.h"

#include "quorvel/base/ascii_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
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

bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_numeric(char32_t c) {
  // Numeric_Type other than None: decimal digits, other digits and numeric letters.
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_upper_case(char32_t c) {
  return u_isUUppercase(static_cast<UChar32>(c)) != 0;
}

void append_code_point(std::string& out, char32_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) {
    c = REPLACEMENT_CHARACTER;
  }
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    append_code_point(out, REPLACEMENT_CHARACTER);
  }
}

std::string lower_case(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(ascii_lower(static_cast<char>(c)));
    return out;
  }
  UChar source[2];
  std::int32_t source_length = 0;
  UBool failed = false;
  U16_APPEND(source, source_length, 2, static_cast<UChar32>(c), failed); // NOLINT
  if (failed) {
    append_code_point(out, c);
    return out;
  }
  // No full lower-case mapping is longer than three code points.
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t length =
      u_strToLower(lowered, 8, source, source_length, "", &status); // root locale
  if (U_FAILURE(status) || length > 8) {
    append_code_point(out, c);
    return out;
  }
  for (std::int32_t i = 0; i < length;) {
    UChar32 unit = 0;
    U16_NEXT(lowered, i, length, unit); // NOLINT
    append_code_point(out, static_cast<char32_t>(unit));
  }
  return out;
}

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const char32_t c = next_code_point(text, at);
    if (c < 0x80) {
      out.push_back(ascii_lower(static_cast<char>(c)));
    } else {
      out += lower_case(c);
    }
  }
  return out;
}

int terminal_columns(char32_t c) {
  if (c < 0x1100) {
    return 1;
  }
  const auto width = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
  return width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
}

bool joins_previous_character(char32_t c) {
  if (c < 0x300) {
    return c == 0xAD; // the soft hyphen is a format character
  }
  if ((c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF)) {
    return true;
  }
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR;
}

char32_t lower_case_one(char32_t c) {
  if (c < 0x80) {
    return static_cast<char32_t>(ascii_lower(static_cast<char>(c)));
  }
  const std::string lowered = lower_case(c);
  std::size_t at = 0;
  return lowered.empty() ? c : next_code_point(lowered, at);
}

bool is_lower_case(char32_t c) {
  return u_isULowercase(static_cast<UChar32>(c)) != 0;
}

} // namespace quorvel::base

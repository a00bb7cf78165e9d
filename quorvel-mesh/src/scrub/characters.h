#pragma once
// Texts as lists of characters (code points), as the scrubbing steps walk them, and the classes
// of characters they ask about.

#include "quorvel/base/code_points.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::mesh::scrub {

using Chars = std::u32string;
using CharsView = std::u32string_view;

Chars to_chars(std::string_view text);
std::string to_text(CharsView chars);

// Unicode letters and digits of every script (Alphabetic or Numeric).
inline bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  return base::is_alphabetic(c) || base::is_numeric(c);
}
inline bool is_word_character(char32_t c) {
  return c == '_' || is_letter_or_digit(c);
}
inline bool is_space(char32_t c) {
  return base::is_white_space(c);
}
inline bool is_hex_digit(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}
inline bool is_ascii_upper(char32_t c) {
  return c >= 'A' && c <= 'Z';
}
inline bool is_ascii_letter(char32_t c) {
  return (c >= 'a' && c <= 'z') || is_ascii_upper(c);
}
inline bool is_ascii_letter_or_digit(char32_t c) {
  return is_ascii_letter(c) || is_ascii_digit(c);
}
inline bool is_hex_letter(char32_t c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// `c` lowered with the full mapping, as characters.
Chars lower_chars(char32_t c);
// The length of the run at `from` of characters that `test` accepts.
template <class Test> std::size_t run_length(CharsView c, std::size_t from, Test&& test) {
  std::size_t end = from;
  while (end < c.size() && test(c[end])) {
    ++end;
  }
  return end - from;
}
inline bool starts_with_at(CharsView c, std::size_t at, CharsView prefix) {
  return at <= c.size() && c.substr(at).starts_with(prefix);
}

// A detector's answer at a word start: how many characters it covers (at least 1) and what is
// written in their place.
struct ScrubMatch {
  std::size_t consumed = 0;
  std::string replacement;
};

} // namespace quorvel::mesh::scrub

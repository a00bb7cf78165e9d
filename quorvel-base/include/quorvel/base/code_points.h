#pragma once
// Reading UTF-8 text one code point at a time, and the classes of code points that the checks
// of typed texts ask about.
//
// Nothing here fails: bytes that begin no valid UTF-8 sequence read as U+FFFD, which is in no
// class below, so a bad byte is never white space nor a control character.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::base {

inline constexpr char32_t REPLACEMENT_CHARACTER = U'\uFFFD';

// The code point that starts at byte `at` of `text` (`at` below `text.size()`); `at` moves past
// it. Bytes that begin no valid sequence read as REPLACEMENT_CHARACTER, and `at` moves past the
// longest start of a sequence that they form (at least one byte).
char32_t next_code_point(std::string_view text, std::size_t& at);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// Unicode's Alphabetic and Numeric properties (letters and digits of every script).
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
// Unicode's Uppercase and Lowercase properties.
bool is_upper_case(char32_t c);
bool is_lower_case(char32_t c);

// Appends `c` to `out` as UTF-8; a surrogate or a value past U+10FFFF is written as U+FFFD.
void append_code_point(std::string& out, char32_t c);

// `c` with Unicode's full lower-case mapping, which may be several code points ("İ" is "i"
// and a combining dot), as UTF-8.
std::string lower_case(char32_t c);
// Every code point of `text` through `lower_case`.
std::string lower_case(std::string_view text);

// The columns a terminal gives `c`: 2 for East Asian Wide and Fullwidth, else 1.
int terminal_columns(char32_t c);
// Whether `c` joins the character before it in a terminal cell instead of taking one itself:
// non-spacing and enclosing marks, format characters (the zero-width joiner among them) and
// variation selectors.
bool joins_previous_character(char32_t c);
// The first code point of `c`'s full lower-case mapping, or `c` when it has none: one
// character for one, as a search that must keep its positions needs.
char32_t lower_case_one(char32_t c);

// The C0 and C1 controls: U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control(char32_t c) {
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f);
}

// Calls `visit(c)` for each code point of `text`, in order.
template <class Visit> void for_each_code_point(std::string_view text, Visit&& visit) {
  for (std::size_t at = 0; at < text.size();) {
    visit(next_code_point(text, at));
  }
}

// Whether any code point of `text` satisfies `test`.
template <class Test> bool any_code_point(std::string_view text, Test&& test) {
  for (std::size_t at = 0; at < text.size();) {
    if (test(next_code_point(text, at))) {
      return true;
    }
  }
  return false;
}

inline bool has_white_space(std::string_view text) {
  return any_code_point(text, is_white_space);
}

} // namespace quorvel::base

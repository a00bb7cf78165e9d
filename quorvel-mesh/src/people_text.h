#pragma once
// Unicode helpers for texts that people type: trimming, lower-casing and character classes.
// Input that is not UTF-8 is handled byte-wise where it matters (a bad byte is never white
// space), so nothing here fails.

#include <string>
#include <string_view>

namespace quorvel::mesh::detail {

// Unicode White_Space.
bool is_white_space(char32_t c);
// U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);

// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// Full Unicode lower-casing in the root locale.
std::string to_lower(std::string_view text);

// Calls `visit(c)` for each character of UTF-8 `text`; a byte that does not start a valid
// character is passed as U+FFFD.
template <class F> void for_each_character(std::string_view text, F&& visit);

char32_t next_character(std::string_view text, std::size_t& at);

template <class F> void for_each_character(std::string_view text, F&& visit) {
  std::size_t at = 0;
  while (at < text.size()) {
    visit(next_character(text, at));
  }
}

} // namespace quorvel::mesh::detail

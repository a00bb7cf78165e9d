#pragma once
// Character classes of texts that people type (trimming and lower-casing: quorvel/proto/typed_text.h).
// Input that is not UTF-8 is handled byte-wise where it matters (a bad byte is never white
// space), so nothing here fails.

#include <string>
#include <string_view>

namespace quorvel::mesh::detail {

// Unicode White_Space.
bool is_white_space(char32_t c);
// U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);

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

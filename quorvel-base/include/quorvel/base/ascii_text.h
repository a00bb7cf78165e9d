#pragma once
// ASCII texts as protocols and files spell them: host names, header names, hex digits, keys in
// configuration files. Case maps only 'A'-'Z' and 'a'-'z' and white space is a fixed set of
// ASCII bytes, whatever the locale of the computer; every other byte, UTF-8 included, is kept
// as it is. Texts people type go through utf8_text.h instead.

#include <string>
#include <string_view>

namespace quorvel::base {

// The bytes C's `isspace` names in the "C" locale: space, tab, line feed, vertical tab, form
// feed and carriage return.
inline constexpr std::string_view ASCII_WHITE_SPACE = " \t\n\v\f\r";

constexpr bool is_ascii_upper(char c) {
  return c >= 'A' && c <= 'Z';
}

constexpr bool is_ascii_lower(char c) {
  return c >= 'a' && c <= 'z';
}

constexpr char ascii_lower(char c) {
  return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char ascii_upper(char c) {
  return is_ascii_lower(c) ? static_cast<char>(c - 'a' + 'A') : c;
}

// `text` with every ASCII letter in lower (upper) case; it keeps its length.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Whether `a` and `b` are equal once their ASCII letters are in one case.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b);

// `text` without the bytes of `white_space` at either end. A caller whose format counts fewer
// bytes as white space (a line that ends in "\r\n", fields split by spaces and tabs) names
// its own set.
std::string_view trim_ascii_white_space(std::string_view text,
                                        std::string_view white_space = ASCII_WHITE_SPACE);

} // namespace quorvel::base

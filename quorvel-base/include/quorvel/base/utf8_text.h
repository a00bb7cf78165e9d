#pragma once
// Whole UTF-8 texts as code points see them: their white space trimmed, and whether they are
// UTF-8 at all. Bytes that begin no valid sequence are no white space and are kept as they are.

#include <string>
#include <string_view>

namespace quorvel::base {

// Leading and trailing white space removed (ASCII and Unicode white space).
std::string_view trim_white_space(std::string_view text);

// Whether `text` is UTF-8 as Unicode defines it: every byte in a whole sequence, no overlong
// forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// `text` with every byte that begins no valid UTF-8 sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string text);

// The text in Unicode's full upper-case mapping, which may change its length
// ("ß" becomes "SS"); bytes that begin no valid sequence become U+FFFD. Lower case is
// `lower_case` (code_points.h).
std::string to_upper_case(std::string_view text);

} // namespace quorvel::base

#pragma once
// Outside text made safe to show. Names, paths and messages that come from peers, from the disk
// or from a person's typing may hold control characters or marks that change the direction or
// the lines of text on a terminal; they are written as escapes before the text reaches a
// terminal or a message, so that a name with a line break cannot forge a line.
//
//     escape_control_chars("office\x1b[2J")   office\u{1b}[2J
//     quoted_text("Bob's \"lab\"\n")        "Bob's \"lab\"\n"   (the quotes are part of it)

#include <string>
#include <string_view>

namespace quorvel::base {

// Whether `c` is one of the characters that are escaped: the C0 and C1 controls and the marks
// that change the direction or the lines of text (U+061C, U+200E, U+200F, U+2028 to U+202E,
// U+2066 to U+2069).
bool is_escaped_character(char32_t c);

// `text` with each escaped character written as "\t", "\n", "\r" or "\u{hex}" (lower-case
// hexadecimal, no leading zeros); everything else, quotes and backslashes included, is copied.
// Bytes that are not UTF-8 are copied as they are.
std::string escape_control_chars(std::string_view text);

// `text` in double quotes, as a message shows a name exactly as it was given: a backslash
// before each double quote and backslash inside, and the escapes of `escape_control_chars`.
std::string quoted_text(std::string_view text);

} // namespace quorvel::base

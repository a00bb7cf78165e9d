#pragma once
// One hexadecimal digit, for readers of texts that carry hex inside them (percent escapes,
// hex numbers); whole byte strings are read with hex.h.

namespace quorvel::base {

// The value of one hexadecimal digit of either case, or -1 for any other character.
int hex_digit_value(char c);

} // namespace quorvel::base

#pragma once
// Hexadecimal and base32 text forms of bytes.
//
// Hex is written in lower case, two digits per byte, high half first. Base32 is RFC 4648's
// alphabet (A-Z, 2-7) without "=" padding, most significant bit first, a final partial group
// padded with zero bits; it is written in lower case and read in upper case, so callers
// upper-case what people typed before reading it.

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <string>
#include <string_view>

namespace quorvel::base {

// Appends two lower-case hexadecimal digits per byte to `out`.
void hex_string(ByteView bytes, std::string& out);
std::string to_hex(ByteView bytes);

// Reads lower-case hexadecimal digits only (upper case is refused, as identifiers are
// compared as text). Fails with kind InvalidData on an odd length or another character.
Result<Bytes> from_hex(std::string_view text);

std::string to_base32(ByteView bytes);

// Reads upper-case RFC 4648 base32 without padding. Fails with kind InvalidData on any
// character outside A-Z and 2-7 (including "="), on a length whose remainder modulo 8 is 1,
// 3 or 6, and on non-zero bits in the final partial group.
Result<Bytes> from_base32(std::string_view text);

// The value of one hexadecimal digit of either case, or -1 for any other character: for readers
// of texts that carry hex inside them (percent escapes, hex numbers).
int hex_digit_value(char c);

} // namespace quorvel::base

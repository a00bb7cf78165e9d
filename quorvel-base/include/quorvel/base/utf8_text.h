#pragma once
// Whole UTF-8 texts as code points see them: their white space trimmed, and whether they are
// UTF-8 at all. Bytes that begin no valid sequence are no white space and are kept as they are.

#include <string_view>

namespace quorvel::base {

// Leading and trailing white space removed (ASCII and Unicode white space).
std::string_view trim_white_space(std::string_view text);

// Whether every byte of `text` belongs to a valid UTF-8 sequence.
bool is_valid_utf8(std::string_view text);

} // namespace quorvel::base

#pragma once
// Texts that people type: every component trims and folds them the same way, so a name or an
// address typed twice in different spellings compares equal everywhere. Input that is not
// UTF-8 never fails here: a bad byte is no white space and is kept as it is.

#include <string>
#include <string_view>

namespace quorvel::proto {

// Leading and trailing white space removed (ASCII and Unicode white space).
std::string_view trim_white_space(std::string_view text);

// Full Unicode lower-casing in the root locale.
std::string to_lower_text(std::string_view text);

// Full Unicode upper-casing in the root locale.
std::string to_upper_text(std::string_view text);

} // namespace quorvel::proto

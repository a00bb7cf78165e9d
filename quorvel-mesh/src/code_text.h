#pragma once
// Case mapping for codes and tickets that people type.

#include <string>
#include <string_view>

namespace quorvel::mesh::detail {

// Full Unicode upper-casing in the root locale, so a letter typed on any keyboard maps the way
// it does everywhere else. Bytes that are not UTF-8 become U+FFFD.
std::string to_upper(std::string_view text);

} // namespace quorvel::mesh::detail

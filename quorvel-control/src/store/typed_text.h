#pragma once
// Small rules for texts that people and devices type, as the store keeps them.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::control::detail {

// `text` without control characters (U+0000 to U+001F, U+007F to U+009F), cut to at most
// `max_bytes` bytes of UTF-8, never inside a character.
std::string clean_and_cut_text(std::string_view text, std::size_t max_bytes);

// The one form in which people's e-mail addresses are stored and compared: the normal form of
// `mesh::parse_email_address` (trimmed, Unicode lower-cased), also for a text that is no
// address, so that a lookup never matches an address in other letter case.
std::string email_lookup_form(std::string_view email);

} // namespace quorvel::control::detail

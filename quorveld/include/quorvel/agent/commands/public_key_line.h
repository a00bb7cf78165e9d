#pragma once
// One line of an OpenSSH-style public key file ("ssh-ed25519 AAAAC3Nz... root@host"), reduced to
// what identifies the key: its type, one space and the base64 key; the comment is dropped.

#include "quorvel/base/error.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::agent {

inline constexpr std::size_t PUBLIC_KEY_LINE_LIMIT = 4096;
inline constexpr std::size_t PUBLIC_KEY_MIN_LENGTH = 16;

// The trimmed `text` as "type key". The type runs to the first blank (space or tab), begins
// with a lower-case letter and holds letters, digits, "-", "." and "@"; the key runs to the
// next blank and holds at least 16 base64 characters. Fails with kind InvalidData for a
// text that holds a line break, a bad type or key, or a result over 4096 bytes.
base::Result<std::string> parse_public_key_line(std::string_view text);

} // namespace quorvel::agent

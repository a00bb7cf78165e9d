#pragma once
// RFC 4648 base64url without padding, as JSON Web Signatures and tokens write every part, and as
// the random texts of OAuth sign-ins are made.

#include "quorvel/base/bytes.h"

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::crypto {

std::string base64url(base::ByteView bytes);

// The bytes of an unpadded base64url text; nothing when it holds a character outside the
// alphabet, a length that no encoding has, or bits beyond the last byte that are not zero.
std::optional<base::Bytes> decode_base64url(std::string_view text);

} // namespace quorvel::crypto

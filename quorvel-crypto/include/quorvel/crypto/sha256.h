#pragma once
// SHA-256, for the places where a protocol names it (the PKCE challenge of OAuth sign-ins).

#include "quorvel/base/bytes.h"

#include <array>
#include <cstdint>

namespace quorvel::crypto {

std::array<std::uint8_t, 32> sha256(base::ByteView bytes);

} // namespace quorvel::crypto

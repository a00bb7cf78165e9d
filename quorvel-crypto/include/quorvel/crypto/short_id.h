#pragma once
// The short public id by which keys appear in logs and error texts: the first 16 hexadecimal
// digits of the public key. Secrets never reach a formatter; their types show this id.

#include "quorvel/base/bytes.h"

#include <cstddef>
#include <string>

namespace quorvel::crypto {

inline constexpr std::size_t SHORT_ID_BYTES = 8;

// The first SHORT_ID_BYTES of `public_key` (all of it when shorter) in lower-case hex.
std::string short_id_of(base::ByteView public_key);

} // namespace quorvel::crypto

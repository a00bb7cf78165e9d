/*
 * Names a public key by the hex of its first SHORT_ID_BYTES bytes, or of the whole key if it is
 * shorter.
 */
#include "quorvel/crypto/short_id.h"

#include "quorvel/base/hex.h"

#include <algorithm>

namespace quorvel::crypto {

std::string short_id_of(base::ByteView public_key) {
  return base::to_hex(public_key.first(std::min(public_key.size(), SHORT_ID_BYTES)));
}

} // namespace quorvel::crypto

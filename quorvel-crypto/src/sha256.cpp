#include "quorvel/crypto/sha256.h"

#include <openssl/sha.h>

namespace quorvel::crypto {

std::array<std::uint8_t, 32> sha256(base::ByteView bytes) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

} // namespace quorvel::crypto

#include "quorvel/crypto/secret.h"

#include <openssl/crypto.h>

namespace quorvel::crypto {

void secure_zero(std::span<std::uint8_t> bytes) {
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

bool constant_time_equal(base::ByteView a, base::ByteView b) {
  if (a.size() != b.size()) {
    return false;
  }
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace quorvel::crypto

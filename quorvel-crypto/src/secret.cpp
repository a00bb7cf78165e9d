#include "quorvel/crypto/secret.h"

#include <openssl/crypto.h>

#include <string.h>

namespace quorvel::crypto {

void secure_zero(std::span<std::uint8_t> bytes) {
  // The C library's form clears at the speed of memset, which matters for the tens of
  // kilobytes a signature's intermediates take, and is never left out by the compiler.
  // An empty span may have no storage at all, which the C library's form must not be given.
  if (bytes.empty()) {
    return;
  }
  ::explicit_bzero(bytes.data(), bytes.size());
}

bool constant_time_equal(base::ByteView a, base::ByteView b) {
  if (a.size() != b.size()) {
    return false;
  }
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace quorvel::crypto

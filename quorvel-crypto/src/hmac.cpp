#include "quorvel/crypto/hmac.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <cstdlib>

namespace quorvel::crypto {

HmacSha256Tag hmac_sha256(base::ByteView key, base::ByteView message) {
  HmacSha256Tag tag{};
  unsigned int length = tag.size();
  // Only an allocation failure or a key past INT_MAX bytes makes this fail, and no tag can be
  // made without it.
  if (key.size() > INT_MAX ||
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
           tag.data(), &length) == nullptr) {
    std::abort();
  }
  return tag;
}

} // namespace quorvel::crypto

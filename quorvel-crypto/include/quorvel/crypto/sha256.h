#pragma once
// SHA-256, for the places where a protocol names it (the PKCE challenge of OAuth sign-ins, the
// digests of release installers).

#include "quorvel/crypto/openssl_ptr.h"

#include "quorvel/base/bytes.h"

#include <array>
#include <cstdint>

namespace quorvel::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(base::ByteView bytes);

// The digest of bytes that arrive in pieces, such as a file read block by block.
class Sha256 {
public:
  Sha256();
  void update(base::ByteView bytes);
  // The digest of everything given; the object is spent afterwards.
  Sha256Digest finish();

private:
  EvpMdCtxPtr ctx_;
};

} // namespace quorvel::crypto

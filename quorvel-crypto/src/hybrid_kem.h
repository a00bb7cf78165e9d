#pragma once
// The X25519MLKEM768 key exchange itself, apart from OpenSSL's provider plumbing: the client
// makes a key pair and sends its share; the server encapsulates to that share and answers
// with its own; the client decapsulates. Share and secret layouts are in hybrid_group.h.

#include "quorvel/crypto/hybrid_group.h"
#include "quorvel/crypto/ml_kem.h"
#include "quorvel/crypto/secret.h"
#include "quorvel/crypto/x25519.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <array>
#include <cstdint>

namespace quorvel::crypto {

using HybridClientShare = std::array<std::uint8_t, X25519MLKEM768_CLIENT_SHARE_BYTES>;
using HybridServerShare = std::array<std::uint8_t, X25519MLKEM768_SERVER_SHARE_BYTES>;
using HybridSecret = SecretBytes<X25519MLKEM768_SHARED_SECRET_BYTES>;

// The client's secret half of one handshake.
struct HybridKeyPair {
  MlKem768KeyPair ml_kem;
  X25519SecretKey x25519;

  // Fails (kind Other) only when OpenSSL fails to make the X25519 key.
  static base::Result<HybridKeyPair> generate();
  HybridClientShare client_share() const;
};

struct HybridEncapsulation {
  HybridServerShare server_share;
  HybridSecret shared_secret;
};

// The server's side. Fails with kind InvalidData when the share is not 1216 bytes, its ML-KEM
// key has a coefficient out of range, or its X25519 half is of small order.
base::Result<HybridEncapsulation> hybrid_encapsulate(base::ByteView client_share);

// The client's side. Fails with kind InvalidData when the share is not 1120 bytes or its
// X25519 half is of small order. A changed ML-KEM ciphertext is not
// an error: ML-KEM then gives an unrelated secret, and the handshake fails later.
base::Result<HybridSecret> hybrid_decapsulate(const HybridKeyPair& own,
                                              base::ByteView server_share);

} // namespace quorvel::crypto

/*
 * Combines ML-KEM-768 and X25519 into one key exchange by running both and joining their results.
 * In shares and secrets alike the ML-KEM part comes first and the X25519 part follows. The client
 * generates a pair and sends its share, the server encapsulates to it, and the client decapsulates
 * the answer. If either half fails, the whole step fails, so no secret rests on one algorithm
 * alone.
 */
#include "hybrid_kem.h"

#include <algorithm>

namespace quorvel::crypto {
namespace {

// The code below splits and fills shares at these part sizes without further checks. The sums are
// 1184 + 32 = 1216, 1088 + 32 = 1120 and 32 + 32 = 64 bytes.
static_assert(X25519MLKEM768_CLIENT_SHARE_BYTES ==
              ML_KEM_768_ENCAPSULATION_KEY_BYTES + X25519_PUBLIC_KEY_BYTES);
static_assert(X25519MLKEM768_SERVER_SHARE_BYTES ==
              ML_KEM_768_CIPHERTEXT_BYTES + X25519_PUBLIC_KEY_BYTES);
static_assert(X25519MLKEM768_SHARED_SECRET_BYTES ==
              ML_KEM_SHARED_SECRET_BYTES + X25519_SHARED_SECRET_BYTES);

// Client and server both build the secret here, so the order of the halves is the same on each
// side. Changing it would break agreement with other implementations.
HybridSecret join(const SecretBytes<ML_KEM_SHARED_SECRET_BYTES>& ml_kem,
                  const SecretBytes<X25519_SHARED_SECRET_BYTES>& x25519) {
  HybridSecret secret;
  std::ranges::copy(ml_kem.view(), secret.data());
  std::ranges::copy(x25519.view(), secret.data() + ML_KEM_SHARED_SECRET_BYTES);
  return secret;
}

} // namespace

base::Result<HybridKeyPair> HybridKeyPair::generate() {
  base::Result<X25519SecretKey> x25519 = X25519SecretKey::generate();
  if (!x25519) {
    return std::move(x25519.error());
  }
  return HybridKeyPair{ml_kem_768_generate_key_pair(), std::move(*x25519)};
}

HybridClientShare HybridKeyPair::client_share() const {
  HybridClientShare share;
  // The copy returns the position after the ML-KEM key, byte 1184, where the X25519 key then fills
  // the last 32 bytes.
  auto next = std::ranges::copy(ml_kem.encapsulation_key, share.begin()).out;
  std::ranges::copy(x25519.public_key(), next);
  return share;
}

base::Result<HybridEncapsulation> hybrid_encapsulate(base::ByteView client_share) {
  if (client_share.size() != X25519MLKEM768_CLIENT_SHARE_BYTES) {
    return base::Error::of_kind(base::ErrorKind::InvalidData,
                                "an X25519MLKEM768 client share is {} bytes, not {}",
                                X25519MLKEM768_CLIENT_SHARE_BYTES, client_share.size());
  }
  base::Result<MlKem768Encapsulation> ml_kem =
      ml_kem_768_encapsulate(client_share.first(ML_KEM_768_ENCAPSULATION_KEY_BYTES));
  if (!ml_kem) {
    return std::move(ml_kem).context("encapsulating to the ML-KEM-768 half").error();
  }
  // A fresh X25519 key is made for each encapsulation; only its public half leaves this function,
  // in the server share.
  base::Result<X25519SecretKey> ephemeral = X25519SecretKey::generate();
  if (!ephemeral) {
    return std::move(ephemeral.error());
  }
  base::Result<SecretBytes<X25519_SHARED_SECRET_BYTES>> x25519 =
      ephemeral->derive(client_share.subspan(ML_KEM_768_ENCAPSULATION_KEY_BYTES));
  if (!x25519) {
    return std::move(x25519).context("agreeing on the X25519 half").error();
  }

  HybridEncapsulation out;
  auto next = std::ranges::copy(ml_kem->ciphertext, out.server_share.begin()).out;
  std::ranges::copy(ephemeral->public_key(), next);
  out.shared_secret = join(ml_kem->shared_secret, *x25519);
  return out;
}

base::Result<HybridSecret> hybrid_decapsulate(const HybridKeyPair& own,
                                              base::ByteView server_share) {
  if (server_share.size() != X25519MLKEM768_SERVER_SHARE_BYTES) {
    return base::Error::of_kind(base::ErrorKind::InvalidData,
                                "an X25519MLKEM768 server share is {} bytes, not {}",
                                X25519MLKEM768_SERVER_SHARE_BYTES, server_share.size());
  }
  // The first 1088 bytes are the ML-KEM ciphertext and the remaining 32 the server's X25519 public
  // key.
  base::Result<SecretBytes<ML_KEM_SHARED_SECRET_BYTES>> ml_kem = ml_kem_768_decapsulate(
      own.ml_kem.decapsulation_key.view(), server_share.first(ML_KEM_768_CIPHERTEXT_BYTES));
  if (!ml_kem) {
    return std::move(ml_kem).context("decapsulating the ML-KEM-768 half").error();
  }
  base::Result<SecretBytes<X25519_SHARED_SECRET_BYTES>> x25519 =
      own.x25519.derive(server_share.subspan(ML_KEM_768_CIPHERTEXT_BYTES));
  if (!x25519) {
    return std::move(x25519).context("agreeing on the X25519 half").error();
  }
  return join(*ml_kem, *x25519);
}

} // namespace quorvel::crypto

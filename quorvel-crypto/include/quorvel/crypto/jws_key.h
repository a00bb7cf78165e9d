#pragma once
// Public keys of JSON Web Key sets (RFC 7517) and the check of JSON Web Signatures made with
// them (RFC 7515, 7518): RSA with PKCS #1 v1.5 padding (RS256, RS384, RS512) and ECDSA on the
// NIST curves (ES256 on P-256, ES384 on P-384, ES512 on P-521). Identity providers sign their
// ID tokens so.

#include "quorvel/crypto/openssl_ptr.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <string_view>

namespace quorvel::crypto {

// Whether `algorithm` is one of the JWS algorithm names above.
bool is_supported_jws_algorithm(std::string_view algorithm);

class JwsPublicKey {
public:
  // An RSA key from its modulus and public exponent, big-endian without sign (the "n" and "e"
  // of a JWK). Fails with kind InvalidData for an empty number or a modulus under 2048 bits.
  static base::Result<JwsPublicKey> rsa(base::ByteView modulus, base::ByteView exponent);
  // An EC key on `curve` ("P-256", "P-384", "P-521") from its coordinates (the "x" and "y" of
  // a JWK). Fails with kind InvalidData for another curve, coordinates of the wrong size or a
  // point that is not on the curve.
  static base::Result<JwsPublicKey> ec(std::string_view curve, base::ByteView x, base::ByteView y);

  // Whether `signature`, as JWS writes it (for ECDSA the two numbers side by side, each as long
  // as the curve's size), signs `input` under `algorithm`. False for an algorithm that is not
  // for this kind of key or curve.
  bool verifies(std::string_view algorithm, base::ByteView input, base::ByteView signature) const;

private:
  enum class KeyKind { Rsa, P256, P384, P521 };
  JwsPublicKey(EvpPkeyPtr key, KeyKind kind) : key_(std::move(key)), kind_(kind) {}

  EvpPkeyPtr key_;
  KeyKind kind_;
};

} // namespace quorvel::crypto

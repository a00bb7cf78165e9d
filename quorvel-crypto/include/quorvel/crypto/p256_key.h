#pragma once
// P-256 key pairs that sign JSON Web Signatures (ES256, RFC 7515 and 7518): the account keys of
// certificate authorities that speak ACME, for instance. The public key is shown as a JWK whose
// thumbprint (RFC 7638) names the key in challenge answers.

#include "quorvel/crypto/base64url.h"
#include "quorvel/crypto/openssl_ptr.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <string>
#include <string_view>

namespace quorvel::crypto {

class P256Key {
public:
  // Fails (kind Other) only when OpenSSL does.
  static base::Result<P256Key> generate();
  // The first private key of a PEM text; fails with kind InvalidData when there is no P-256 one.
  static base::Result<P256Key> from_pem(std::string_view pem);

  // PKCS #8 PEM, unencrypted: keep it where only the owner reads.
  std::string private_pem() const;

  // The public key as a DER SubjectPublicKeyInfo, the form a certificate request names it in.
  base::Bytes public_key_der() const;

  // The public key as a JWK with the members in the order of RFC 7638 and no white space, which
  // is also the text its thumbprint is taken of.
  std::string jwk() const;
  // base64url(SHA-256(jwk())).
  std::string jwk_thumbprint() const;

  // The flattened JWS of `payload` (empty for a POST-as-GET) under `protected_header` (JSON):
  // {"protected":..,"payload":..,"signature":..}. Fails (kind Other) only when OpenSSL does.
  base::Result<std::string> sign_jws(std::string_view protected_header,
                                     std::string_view payload) const;

  EVP_PKEY* native_handle() const { return key_.get(); }

private:
  explicit P256Key(EvpPkeyPtr key) : key_(std::move(key)) {}
  EvpPkeyPtr key_;
};

} // namespace quorvel::crypto

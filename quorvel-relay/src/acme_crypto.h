#pragma once
// The keys and signatures of the ACME client: the account's P-256 key that signs every request
// as a JWS (ES256, RFC 7515 and 7518), its JWK thumbprint (RFC 7638) for the key
// authorizations of HTTP challenges, and the certificate's own key with its signing request.

#include "quorvel/crypto/openssl_ptr.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <string>
#include <string_view>

namespace quorvel::relay::acme {

// RFC 4648 base64url without padding.
std::string base64url(base::ByteView bytes);
// Standard base64 without line breaks, for DER in PEM.
std::string base64(base::ByteView bytes);

// A P-256 key pair.
class EcKey {
public:
  static base::Result<EcKey> generate();
  // The first private key of a PEM text; fails with kind InvalidData.
  static base::Result<EcKey> from_pem(std::string_view pem);

  std::string private_pem() const;
  EVP_PKEY* get() const { return key_.get(); }

  // The public key as a JWK with its members in the order of RFC 7638, which is also the
  // text its thumbprint is taken of.
  std::string jwk() const;
  // base64url(SHA-256(jwk())).
  std::string thumbprint() const;

  // A flattened JWS of `payload` (empty for POST-as-GET) under `protected_header` (JSON),
  // signed with ES256.
  base::Result<std::string> sign_jws(std::string_view protected_header,
                                     std::string_view payload) const;

private:
  explicit EcKey(crypto::EvpPkeyPtr key) : key_(std::move(key)) {}
  crypto::EvpPkeyPtr key_;
};

// A DER certificate signing request for `domain` (subject CN and the one DNS name).
base::Result<base::Bytes> certificate_request(const EcKey& key, const std::string& domain);

// A self-signed certificate for `domain`, valid for a day, as PEM: what the relay shows until
// its first certificate from the authority arrives.
base::Result<std::string> placeholder_certificate(const EcKey& key, const std::string& domain);

} // namespace quorvel::relay::acme

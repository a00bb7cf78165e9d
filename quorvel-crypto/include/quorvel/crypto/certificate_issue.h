#pragma once
// Making X.509 certificates over OpenSSL: a self-signed authority whose name constraints allow
// only some DNS names and no IP address, and server certificates that such an authority signs.
// Which names, times and serial numbers go in is the caller's rule; this only writes them.

#include "quorvel/crypto/certificate.h"
#include "quorvel/crypto/openssl_ptr.h"
#include "quorvel/crypto/p256_key.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <chrono>
#include <string>
#include <vector>

namespace quorvel::crypto {

// A public key read from a DER SubjectPublicKeyInfo.
class PublicKey {
public:
  // Fails with kind InvalidData when `der` is not exactly one SubjectPublicKeyInfo.
  static base::Result<PublicKey> from_der(base::ByteView der);

  EVP_PKEY* native_handle() const { return key_.get(); }

private:
  explicit PublicKey(EvpPkeyPtr key) : key_(std::move(key)) {}
  EvpPkeyPtr key_;
};

// Which part of making a certificate failed: the reason of the errors below.
enum class IssueFailure { Names, Signing };

struct AuthorityCertificateSpec {
  // The subject's common name and organisation, both written as UTF8String.
  std::string common_name;
  std::string organisation;
  // The DNS names of the permitted subtrees, in this order; every IPv4 and IPv6 address is
  // excluded.
  std::vector<std::string> permitted_dns;
  // The serial number's magnitude, big-endian; its first byte below 0x80.
  base::Bytes serial;
  std::chrono::sys_seconds not_before;
  std::chrono::sys_seconds not_after;
};

// A self-signed authority certificate of `key` (DER, ecdsa-with-SHA256): basic constraints
// (critical) of an authority with path length 0, key usage (critical) keyCertSign, cRLSign and
// digitalSignature, the name constraints (critical) and a subject key identifier from the key.
// Fails with reason Signing when OpenSSL does.
base::Result<base::Bytes> make_authority_certificate(const P256Key& key,
                                                     const AuthorityCertificateSpec& spec);

struct ServerCertificateSpec {
  // The subject's common name, as UTF8String; empty for an empty name.
  std::string common_name;
  // The subject alternative names in this order: a text that reads as an IP address becomes an
  // iPAddress entry, any other a dNSName entry. Empty: no such extension.
  std::vector<std::string> names;
  base::Bytes serial;
  std::chrono::sys_seconds not_before;
  std::chrono::sys_seconds not_after;
};

// A certificate of `subject_key` under the subject of `issuer`, signed by `issuer_key`
// (ecdsa-with-SHA256): basic constraints of no authority, key usage (critical)
// digitalSignature and keyEncipherment, extended key usage serverAuth, and the issuer's
// subject key identifier as its authority key identifier. Fails with reason Names for a name
// that a dNSName cannot hold (not ASCII, or empty), reason Signing when OpenSSL fails.
base::Result<base::Bytes> sign_server_certificate(const P256Key& issuer_key,
                                                  const Certificate& issuer,
                                                  const PublicKey& subject_key,
                                                  const ServerCertificateSpec& spec);

} // namespace quorvel::crypto

#pragma once
// Asking for a certificate, and standing in until it comes: a signing request for one DNS name,
// a short-lived self-signed certificate for the same name, and when a PEM chain's first
// certificate expires.

#include "quorvel/crypto/p256_key.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::crypto {

// A DER PKCS #10 request for `domain` (the subject's common name and the one DNS name of its
// alternative names), signed by `key`. Fails with kind InvalidInput for a name OpenSSL refuses.
base::Result<base::Bytes> certificate_request(const P256Key& key, const std::string& domain);

inline constexpr std::string_view READING_CERTIFICATE_REQUEST = "reading the certificate request";

// What a certificate request asks for.
struct CertificateRequestFacts {
  // The DNS names of its subject alternative names, in request order; other kinds of names
  // are left out.
  std::vector<std::string> dns_names;
  // The key to certify, as a DER SubjectPublicKeyInfo.
  base::Bytes public_key_der;
};

// Reads the first PEM certificate request of `pem`. Fails with kind InvalidData under
// `READING_CERTIFICATE_REQUEST` when there is none or it does not parse.
base::Result<CertificateRequestFacts> parse_certificate_request_pem(std::string_view pem);

// A self-signed PEM certificate of `key` for `domain`, valid from now for `validity`.
base::Result<std::string> self_signed_certificate(const P256Key& key, const std::string& domain,
                                                  std::chrono::seconds validity);

// When the first certificate of a PEM chain expires; nothing without a readable one.
std::optional<std::chrono::sys_seconds> pem_chain_not_after(std::string_view chain_pem);

} // namespace quorvel::crypto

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

namespace quorvel::crypto {

// A DER PKCS #10 request for `domain` (the subject's common name and the one DNS name of its
// alternative names), signed by `key`. Fails with kind InvalidInput for a name OpenSSL refuses.
base::Result<base::Bytes> certificate_request(const P256Key& key, const std::string& domain);

// A self-signed PEM certificate of `key` for `domain`, valid from now for `validity`.
base::Result<std::string> self_signed_certificate(const P256Key& key, const std::string& domain,
                                                  std::chrono::seconds validity);

// When the first certificate of a PEM chain expires; nothing without a readable one.
std::optional<std::chrono::sys_seconds> pem_chain_not_after(std::string_view chain_pem);

} // namespace quorvel::crypto

#pragma once
// The TLS context of a client of ordinary HTTPS servers: TLS 1.3 and 1.2, the key-exchange
// groups it is given, servers checked against a set of trusted roots, no certificate of its own.

#include "quorvel/crypto/openssl_ptr.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::crypto {

inline constexpr std::string_view NO_TRUSTED_CERTIFICATES_FOUND =
    "no trusted certificates were found";

struct TlsClientSettings {
  // An OpenSSL group list, such as "X25519MLKEM768:X25519:P-256:P-384".
  std::string_view groups;
  // The DER certificates that servers must chain to; none: the system's trusted certificates
  // (OpenSSL's default places, which `SSL_CERT_FILE` and `SSL_CERT_DIR` may move).
  std::optional<std::vector<base::Bytes>> roots;
};

// Loads the providers first (init.h), so the groups may name X25519MLKEM768. Fails with kind
// Other when OpenSSL refuses a setting or a root, and, for the system's certificates, with kind
// NotFound and NO_TRUSTED_CERTIFICATES_FOUND when their places hold none.
base::Result<SslCtxPtr> make_tls_client_context(TlsClientSettings settings);

} // namespace quorvel::crypto

#pragma once
// The TLS context of a server that browsers and other ordinary clients reach: it presents a
// certificate chain they check against their own authorities, asks for no certificate back,
// and serves one application protocol. The context owns everything its callbacks use, so it
// can be handed on alone (for instance to Asio, whose ssl::context adopts an SSL_CTX).

#include "quorvel/crypto/openssl_ptr.h"

#include "quorvel/base/error.h"

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace quorvel::crypto {

// A chain, leaf first, and the key that signs for its leaf.
struct CertifiedKey {
  std::vector<X509Ptr> chain;
  EvpPkeyPtr key;
};

// Asked at each handshake, when the client's greeting comes, for what to present; null refuses
// the handshake. Called on the thread that runs that handshake.
using CertifiedKeySource = std::function<std::shared_ptr<const CertifiedKey>()>;

struct TlsServerSettings {
  // An OpenSSL group list, such as "X25519MLKEM768:X25519:P-256:P-384".
  std::string_view groups;
  // The one ALPN protocol served, such as "http/1.1": a client offering ALPN without it is
  // refused, a client offering none is served.
  std::string_view alpn;
  CertifiedKeySource certificate;
};

// A context of TLS 1.3 and 1.2 with OpenSSL's default cipher suites and the groups of
// `settings`. Loads the providers first (init.h), so the groups may name X25519MLKEM768.
// Fails with kind InvalidInput when `alpn` is empty or longer than 255 bytes, and with kind
// Other when OpenSSL refuses a setting (an unknown group, for instance).
base::Result<SslCtxPtr> make_tls_server_context(TlsServerSettings settings);

} // namespace quorvel::crypto

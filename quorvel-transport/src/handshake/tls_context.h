#pragma once
// The TLS 1.3 settings an endpoint uses for every connection, once per endpoint.
//
// Both sides authenticate with a self-signed certificate of the endpoint's Ed25519 key and
// sign with Ed25519 only. The client checks that the server's key is the endpoint id it
// dialled; the server accepts any Ed25519 key and records it as the peer's id (the
// CertificateVerify message proves possession either way). As a server the endpoint
// completes a key exchange only with the groups of `KeyExchangeGroups::server`; the classic
// groups are offered only as a client. Tickets, early data and the middlebox-compatibility
// messages are off, as QUIC requires.

#include "quorvel/transport/keys/secret_key.h"
#include "quorvel/transport/settings/settings.h"

#include "quorvel/crypto/openssl_ptr.h"

#include "quorvel/base/error.h"

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::transport::detail {

// TLS 1.3 suites in preference order: AES-256-GCM first, AES-128-GCM last.
inline constexpr const char* CIPHER_SUITES =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";

class TlsContext {
  // Only `create` makes contexts.
  struct Passkey {
    explicit Passkey() = default;
  };

public:
  // Fails when OpenSSL refuses a setting, for example a group it does not know (kind
  // InvalidInput, naming the list).
  static base::Result<std::unique_ptr<TlsContext>>
  create(const SecretKey& key, std::vector<std::string> protocols, const KeyExchangeGroups& groups);
  TlsContext(Passkey, EndpointId id, std::vector<std::string> protocols)
      : id_(id), protocols_(std::move(protocols)) {}
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  ~TlsContext();

  SSL_CTX* client() const { return client_.get(); }
  SSL_CTX* server() const { return server_.get(); }
  const EndpointId& id() const { return id_; }
  // The protocol ids this endpoint serves, in its order.
  const std::vector<std::string>& protocols() const { return protocols_; }
  // Whether a client's handshake may settle on a protocol: not once the endpoint stopped
  // taking connections.
  bool takes_connections() const { return takes_connections_.load(); }
  void stop_taking_connections() { takes_connections_.store(false); }

  // The context a session's SSL object was made from.
  static TlsContext& of(SSL* ssl);

private:
  EndpointId id_;
  std::vector<std::string> protocols_;
  std::atomic<bool> takes_connections_{true};
  crypto::SslCtxPtr client_;
  crypto::SslCtxPtr server_;
};

} // namespace quorvel::transport::detail

#pragma once
// The TLS 1.3 settings of the relay protocol: a client context for devices and a server
// context for relays.
//
// A relay is an ordinary HTTPS server with a certificate of a public authority (or one the
// operator chose), so the client verifies it as a browser would: the chain against the
// system's trusted roots, or against one given root in tests, and the host name of the
// relay URL. There is no way to turn the check off. The client offers the endpoint's client
// group list (the hybrid post-quantum group first) and the endpoint's cipher suites.

#include "quorvel/transport/settings/settings.h"

#include "quorvel/crypto/openssl_ptr.h"

#include "quorvel/base/error.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::transport {

// Which roots a relay client trusts.
struct RelayTrust {
  // PEM certificates of the only roots to trust (tests, private relays); empty: the
  // system's trusted roots.
  std::string roots_pem;
};

class RelayClientTls {
public:
  // Loads the crypto provider first (for the hybrid group). Fails with kind InvalidInput for
  // groups OpenSSL does not know or `roots_pem` without a certificate, kind Other when
  // OpenSSL fails or the system's roots cannot be loaded.
  static base::Result<std::shared_ptr<const RelayClientTls>>
  create(const KeyExchangeGroups& groups = {}, RelayTrust trust = {});

  // The context; connections add SNI and the host-name check per relay.
  SSL_CTX* native_handle() const { return ctx_.get(); }

  explicit RelayClientTls(crypto::SslCtxPtr ctx) : ctx_(std::move(ctx)) {}

private:
  crypto::SslCtxPtr ctx_;
};

// Why a relay's certificate and key were refused, for callers that word it themselves.
struct RelayTlsError {
  enum class Kind {
    // The chain text holds no PEM certificate, or one that does not parse.
    Certificates,
    // The key text holds no PEM private key, or one that does not parse.
    PrivateKey,
    // OpenSSL refused the chain and key together (they do not match).
    Mismatch,
    // A TLS setting was refused.
    Setup,
  };
  Kind kind = Kind::Setup;
  friend bool operator==(const RelayTlsError&, const RelayTlsError&) = default;
};

// A relay's server context: TLS 1.3 only, no client certificates, the groups given (by
// default the client list of `KeyExchangeGroups`, so that clients without the hybrid
// group are served too; the relay never sees the packets' plaintext). The certificate can
// be replaced while the relay runs (renewal); connections take the context that is current
// when they start. Thread-safe.
class RelayServerTls {
public:
  // From a PEM chain (leaf first) and a PEM private key. Fails with kind InvalidData and a
  // `RelayTlsError` reason saying what was refused.
  static base::Result<std::shared_ptr<RelayServerTls>>
  from_pem(std::string_view chain_pem, std::string_view key_pem,
           const std::string& groups = KeyExchangeGroups{}.client);

  // Puts a new chain and key in place for connections that start from now on. Fails as
  // `from_pem`; the old certificate then stays.
  base::Result<void> replace(std::string_view chain_pem, std::string_view key_pem);

  // The current context, with a reference of the caller's own.
  crypto::SslCtxPtr current() const;

  RelayServerTls(crypto::SslCtxPtr ctx, std::string groups)
      : groups_(std::move(groups)), ctx_(std::move(ctx)) {}

private:
  std::string groups_;
  mutable std::mutex mu_;
  // Guarded by mu_; replaced whole.
  crypto::SslCtxPtr ctx_;
};

} // namespace quorvel::transport

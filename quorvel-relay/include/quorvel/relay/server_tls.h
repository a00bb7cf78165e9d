#pragma once
// The relay's TLS as a server: TLS 1.3 alone, no client certificates, and the certificate that
// is current at each handshake. A fixed certificate is set once at start; one obtained over ACME
// replaces the current one when it is renewed, without a restart and without touching
// handshakes already under way. Until a first certificate is set, handshakes fail.

#include "quorvel/crypto/openssl_ptr.h"

#include "quorvel/base/error.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace quorvel::relay {

// A certificate chain (the leaf first) with the leaf's private key.
class CertifiedKey {
public:
  // Reads PEM texts: every certificate of `chain_pem` in order, the first private key of
  // `key_pem`. Fails with "certificate and key do not match" when the key is not the leaf's.
  static base::Result<CertifiedKey> from_pem(std::string_view chain_pem, std::string_view key_pem);

  // Reads the two files. Fails with "opening <cert>", "reading certificates from <cert>",
  // "reading private key <key>" (also for a file without one), each with its cause, or as
  // `from_pem` does.
  static base::Result<CertifiedKey> from_files(const std::filesystem::path& cert,
                                               const std::filesystem::path& key);

  X509* leaf() const { return chain_.front().get(); }
  EVP_PKEY* key() const { return key_.get(); }
  const std::vector<crypto::X509Ptr>& chain() const { return chain_; }
  // Seconds from the Unix epoch at which the leaf expires.
  std::int64_t not_after() const;

private:
  CertifiedKey() = default;
  static base::Result<CertifiedKey> pair(std::vector<crypto::X509Ptr> chain,
                                         crypto::EvpPkeyPtr key);

  std::vector<crypto::X509Ptr> chain_; // never empty
  crypto::EvpPkeyPtr key_;
};

class ServerTls {
  struct Passkey {};

public:
  // Fails with "TLS setup: <cause>".
  static base::Result<std::shared_ptr<ServerTls>> create();

  explicit ServerTls(Passkey) {}
  ServerTls(const ServerTls&) = delete;
  ServerTls& operator=(const ServerTls&) = delete;

  // The context to accept TLS connections with; owned by this object.
  SSL_CTX* context() const { return context_.get(); }

  // Makes `certificate` the one of every later handshake.
  void set_certificate(std::shared_ptr<const CertifiedKey> certificate);
  std::shared_ptr<const CertifiedKey> certificate() const;

private:
  static int on_handshake(SSL* ssl, void* self);

  crypto::SslCtxPtr context_;
  mutable std::mutex mu_;
  std::shared_ptr<const CertifiedKey> certificate_; // guarded by mu_
};

} // namespace quorvel::relay

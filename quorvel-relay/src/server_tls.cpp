/*
 * Reads a certificate chain and private key from PEM and presents them in TLS 1.3 handshakes
 * through OpenSSL. Both loaders of CertifiedKey end in `pair`, which refuses a key that does not
 * belong to the first certificate. ServerTls keeps the SSL_CTX and a mutex-guarded pointer to the
 * current CertifiedKey: set_certificate swaps the pointer, and on_handshake fetches it for each
 * handshake. Until a certificate is set, handshakes fail.
 */
#include "quorvel/relay/server_tls.h"

#include "quorvel/crypto/init.h"
#include "quorvel/crypto/openssl_error.h"

#include "quorvel/base/bytes.h"
#include "quorvel/sys/state_file.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>

namespace quorvel::relay {
namespace {

// What devices and the tools operators try a relay with offer alike; the hybrid group first.
constexpr const char* SERVER_GROUPS = "X25519MLKEM768:X25519:P-256:P-384";

// The certificates keep the order of the text. The server's own has to come first, as `pair` and
// on_handshake treat the rest as intermediates.
base::Result<std::vector<crypto::X509Ptr>> read_chain(std::string_view pem) {
  // The BIO reads the caller's memory in place without a copy, so `pem` has to stay valid until
  // the loop is done.
  crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<crypto::X509Ptr> chain;
  for (;;) {
    crypto::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      break;
    }
    chain.push_back(std::move(cert));
  }
  // The loop ends on the end of the text, which OpenSSL also queues as an error.
  unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
  }
  // An error still queued is a real parse failure. A chain whose second certificate is damaged is
  // thus refused whole, not cut down to the first.
  if (ERR_peek_error() != 0) {
    return crypto::openssl_error(base::ErrorKind::InvalidData);
  }
  // Reached, for example, by a file that holds only a key: blocks of other types are skipped until
  // the text ends.
  if (chain.empty()) {
    return base::Error("no PEM certificate in it", base::ErrorKind::InvalidData);
  }
  return chain;
}

base::Result<crypto::EvpPkeyPtr> read_key(std::string_view pem) {
  crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  crypto::EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    unsigned long last = ERR_peek_last_error();
    // No start line means there is no key block at all, which gets a plain message. Other failures
    // keep OpenSSL's own.
    if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return base::Error("no PEM private key in it", base::ErrorKind::InvalidData);
    }
    return crypto::openssl_error(base::ErrorKind::InvalidData);
  }
  return key;
}

} // namespace

base::Result<CertifiedKey> CertifiedKey::from_pem(std::string_view chain_pem,
                                                  std::string_view key_pem) {
  auto chain = read_chain(chain_pem);
  if (!chain) {
    return chain.error();
  }
  auto key = read_key(key_pem);
  if (!key) {
    return key.error();
  }
  return pair(std::move(*chain), std::move(*key));
}

base::Result<CertifiedKey> CertifiedKey::pair(std::vector<crypto::X509Ptr> chain,
                                              crypto::EvpPkeyPtr key) {
  // `chain` must not be empty, which read_chain ensures for the loaders here. Only the first
  // certificate is compared with the key.
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    return crypto::openssl_error(base::ErrorKind::InvalidInput)
        .context("certificate and key do not match");
  }
  CertifiedKey certified;
  certified.chain_ = std::move(chain);
  certified.key_ = std::move(key);
  return certified;
}

base::Result<CertifiedKey> CertifiedKey::from_files(const std::filesystem::path& cert,
                                                    const std::filesystem::path& key) {
  auto cert_bytes = sys::read_file(cert);
  if (!cert_bytes) {
    // The read's own layer names the file already; the text says which step failed.
    return base::Error(cert_bytes.error().root_cause(), cert_bytes.error().kind())
        .context("opening {}", cert.string());
  }
  // The chain is parsed before the key file is opened, so a bad chain is reported even if the key
  // is missing too.
  auto chain = read_chain(base::as_text(*cert_bytes));
  if (!chain) {
    return std::move(chain.error()).context("reading certificates from {}", cert.string());
  }
  auto key_bytes = sys::read_file(key);
  if (!key_bytes) {
    return base::Error(key_bytes.error().root_cause(), key_bytes.error().kind())
        .context("reading private key {}", key.string());
  }
  auto private_key = read_key(base::as_text(*key_bytes));
  if (!private_key) {
    return std::move(private_key.error()).context("reading private key {}", key.string());
  }
  return pair(std::move(*chain), std::move(*private_key));
}

// Seconds since 1970 in UTC. timegm is needed because the parsed fields are UTC; mktime would
// shift them by the local offset. An unreadable date gives 0, which looks long expired when
// compared with the present.
std::int64_t CertifiedKey::not_after() const {
  const ASN1_TIME* end = X509_get0_notAfter(leaf());
  struct tm parts{};
  if (ASN1_TIME_to_tm(end, &parts) != 1) {
    return 0;
  }
  return static_cast<std::int64_t>(timegm(&parts));
}

base::Result<std::shared_ptr<ServerTls>> ServerTls::create() {
  if (auto loaded = crypto::init_crypto(); !loaded) {
    return std::move(loaded.error()).context("TLS setup");
  }
  auto tls = std::make_shared<ServerTls>(Passkey());
  tls->context_.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = tls->context_.get();
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set1_groups_list(ctx, SERVER_GROUPS) != 1) {
    return crypto::openssl_error().context("TLS setup");
  }
  // Clients are not asked for a certificate.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // The certificate is picked per handshake, so a renewed one is used from the next handshake.
  SSL_CTX_set_cert_cb(ctx, &ServerTls::on_handshake, tls.get());
  return tls;
}

void ServerTls::set_certificate(std::shared_ptr<const CertifiedKey> certificate) {
  std::lock_guard lock(mu_);
  certificate_ = std::move(certificate);
}

std::shared_ptr<const CertifiedKey> ServerTls::certificate() const {
  std::lock_guard lock(mu_);
  return certificate_;
}

// `self` is the plain pointer registered in create, so the ServerTls has to outlive handshakes on
// its context.
int ServerTls::on_handshake(SSL* ssl, void* self) {
  // This copy keeps the certificate alive through the call, even if set_certificate replaces it
  // meanwhile.
  std::shared_ptr<const CertifiedKey> current = static_cast<ServerTls*>(self)->certificate();
  if (!current) {
    return 0; // no certificate yet: this handshake fails
  }
  STACK_OF(X509)* intermediates = sk_X509_new_null();
  // Starts at 1, as the leaf is passed separately: of leaf, A and B, the stack holds A and B.
  for (std::size_t i = 1; i < current->chain().size(); ++i) {
    sk_X509_push(intermediates, current->chain()[i].get());
  }
  int used = SSL_use_cert_and_key(ssl, current->leaf(), current->key(), intermediates, 1);
  // Frees the stack alone. Its certificates still belong to `current`, and OpenSSL has taken
  // references of its own.
  sk_X509_free(intermediates);
  return used == 1 ? 1 : 0;
}

} // namespace quorvel::relay

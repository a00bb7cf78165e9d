/*
 * Builds the OpenSSL contexts that relay clients and relay servers make their TLS sessions from.
 * Both sides start from one set of shared protocol settings. The client side then adds the roots
 * it trusts and stays fixed, while the server side adds a certificate chain and key parsed from
 * PEM text. The server's context can be swapped while the relay runs: a mutex guards the pointer,
 * and each accepted TLS connection takes its own reference to the context current at that moment.
 */
#include "quorvel/transport/relay/relay_tls.h"

#include "handshake/tls_context.h"

#include "quorvel/sys/root_store.h"

#include "quorvel/crypto/init.h"
#include "quorvel/crypto/openssl_error.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <vector>

namespace quorvel::transport {
namespace {

using base::ErrorKind;

// Call it right after the OpenSSL call that failed, while that call's error is still queued;
// `kind` lets a caller tell the failures apart without reading the text.
base::Error tls_error(RelayTlsError::Kind kind, std::string_view what) {
  return crypto::openssl_error(ErrorKind::InvalidData)
      .context("{}", what)
      .with_reason(RelayTlsError{kind});
}

// The BIO reads `text` in place without copying it, so the text must outlive the BIO. The length
// is passed along, so no terminating NUL is needed.
crypto::BioPtr memory_bio(std::string_view text) {
  return crypto::BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Keeps the order of the text, which the server's chain depends on. Gives an empty vector when
// there is no certificate or the BIO could not be made; callers turn that into their own error.
std::vector<crypto::X509Ptr> read_certificates(std::string_view pem) {
  std::vector<crypto::X509Ptr> chain;
  crypto::BioPtr bio = memory_bio(pem);
  while (bio) {
    crypto::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      break;
    }
    chain.push_back(std::move(cert));
  }
  // The loop ends on the end of the text, which OpenSSL queues as an error too.
  ERR_clear_error();
  return chain;
}

// A context with the relay protocol's settings for either side.
base::Result<crypto::SslCtxPtr> base_context(const SSL_METHOD* method, const std::string& groups) {
  if (auto loaded = crypto::init_crypto(); !loaded) {
    return std::move(loaded.error()).context("loading the cryptography provider");
  }
  crypto::SslCtxPtr ctx(SSL_CTX_new(method));
  if (!ctx) {
    return crypto::openssl_error().context("making a TLS context");
  }
  SSL_CTX* c = ctx.get();
  // Minimum and maximum are the same, so a peer without TLS 1.3 fails the handshake instead of
  // negotiating down.
  SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  if (SSL_CTX_set_ciphersuites(c, detail::CIPHER_SUITES) != 1) {
    return crypto::openssl_error().context("setting the cipher suites");
  }
  if (SSL_CTX_set1_groups_list(c, groups.c_str()) != 1) {
    // The failure is reported as bad input, so OpenSSL's own entry is dropped; left queued, it
    // could be mistaken for the error of a later call on this thread.
    ERR_clear_error();
    return base::Error::of_kind(ErrorKind::InvalidInput,
                                "OpenSSL does not know the key-exchange groups \"{}\"", groups);
  }
  // Relay sessions are long and few per device; resumption buys nothing.
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
  // Needed besides the option above: in TLS 1.3 that option alone still lets a server send
  // tickets, only stateful ones.
  SSL_CTX_set_num_tickets(c, 0);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  return ctx;
}

// Parses both PEM texts before making a context, so bad input is reported as `Certificates` or
// `PrivateKey` ahead of any `Setup` failure.
base::Result<crypto::SslCtxPtr> server_context(std::string_view chain_pem, std::string_view key_pem,
                                               const std::string& groups) {
  std::vector<crypto::X509Ptr> chain = read_certificates(chain_pem);
  if (chain.empty()) {
    return base::Error::of_kind(ErrorKind::InvalidData, "no PEM certificate in the chain")
        .with_reason(RelayTlsError{RelayTlsError::Kind::Certificates});
  }
  crypto::BioPtr key_bio = memory_bio(key_pem);
  crypto::EvpPkeyPtr key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr)
                                 : nullptr);
  if (!key) {
    ERR_clear_error();
    return base::Error::of_kind(ErrorKind::InvalidData, "no PEM private key")
        .with_reason(RelayTlsError{RelayTlsError::Kind::PrivateKey});
  }
  auto ctx = base_context(TLS_server_method(), groups);
  if (!ctx) {
    return std::move(ctx.error()).with_reason(RelayTlsError{RelayTlsError::Kind::Setup});
  }
  SSL_CTX* c = ctx->get();
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr); // devices prove themselves in the protocol
  // The first certificate must be the server's own. With three in the text, index 0 is loaded here
  // and 1 and 2 follow as the chain sent with it.
  if (SSL_CTX_use_certificate(c, chain.front().get()) != 1) {
    return tls_error(RelayTlsError::Kind::Certificates, "loading the certificate");
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // Takes its own reference, so `chain` can release its certificates on return.
    if (SSL_CTX_add1_chain_cert(c, chain[i].get()) != 1) {
      return tls_error(RelayTlsError::Kind::Certificates, "loading the certificate chain");
    }
  }
  // Comes after the certificate, because the key is checked against the one already loaded.
  if (SSL_CTX_use_PrivateKey(c, key.get()) != 1 || SSL_CTX_check_private_key(c) != 1) {
    return tls_error(RelayTlsError::Kind::Mismatch, "certificate and key do not match");
  }
  return ctx;
}

} // namespace

base::Result<std::shared_ptr<const RelayClientTls>>
RelayClientTls::create(const KeyExchangeGroups& groups, RelayTrust trust) {
  auto ctx = base_context(TLS_client_method(), groups.client);
  if (!ctx) {
    return std::move(ctx.error()).context("setting up TLS for relays");
  }
  SSL_CTX* c = ctx->get();
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  // Given roots replace the system's rather than add to them.
  if (trust.roots_pem.empty()) {
    sys::RootStore store = sys::RootStore::machine();
    if (SSL_CTX_load_verify_file(c, store.bundle().c_str()) != 1) {
      return crypto::openssl_error().context("loading the system's trusted roots from {}",
                                             store.bundle().string());
    }
  } else {
    std::vector<crypto::X509Ptr> roots = read_certificates(trust.roots_pem);
    if (roots.empty()) {
      return base::Error::of_kind(ErrorKind::InvalidInput, "no PEM certificate among the roots");
    }
    // Borrowed from the context, so it is not freed here; each added root gets a reference of the
    // store's own.
    X509_STORE* store = SSL_CTX_get_cert_store(c);
    for (const auto& root : roots) {
      if (X509_STORE_add_cert(store, root.get()) != 1) {
        return crypto::openssl_error().context("adding a trusted root");
      }
    }
  }
  return std::make_shared<const RelayClientTls>(std::move(*ctx));
}

base::Result<std::shared_ptr<RelayServerTls>> RelayServerTls::from_pem(std::string_view chain_pem,
                                                                       std::string_view key_pem,
                                                                       const std::string& groups) {
  auto ctx = server_context(chain_pem, key_pem, groups);
  if (!ctx) {
    return ctx.error();
  }
  return std::make_shared<RelayServerTls>(std::move(*ctx), groups);
}

base::Result<void> RelayServerTls::replace(std::string_view chain_pem, std::string_view key_pem) {
  // Built before the lock is taken: a bad chain or key returns here with the old context still
  // serving, and handshakes never wait for the parsing.
  auto ctx = server_context(chain_pem, key_pem, groups_);
  if (!ctx) {
    return ctx.error();
  }
  std::lock_guard lock(mu_);
  ctx_ = std::move(*ctx);
  return base::ok();
}

// The returned pointer owns one reference, so a later `replace` does not free a context still in
// use. The count is raised under the lock, or `replace` could release the context between reading
// the pointer and raising it.
crypto::SslCtxPtr RelayServerTls::current() const {
  std::lock_guard lock(mu_);
  SSL_CTX_up_ref(ctx_.get());
  return crypto::SslCtxPtr(ctx_.get());
}

} // namespace quorvel::transport

/*
 * Builds an OpenSSL server context that speaks TLS 1.2 and 1.3, accepts one ALPN protocol and asks
 * for its certificate during the handshake. The factory puts the protocol and the certificate
 * source into one object attached to the context, and both callbacks reach it through their
 * argument. The context owns that object, and connections hold a reference to the context, so it
 * outlives the callbacks' use of it. Clients are not asked for certificates.
 */
#include "quorvel/crypto/tls_server_context.h"

#include "quorvel/crypto/init.h"
#include "quorvel/crypto/openssl_error.h"

#include <openssl/ssl.h>

#include <cstddef>
#include <string>
#include <utility>

namespace quorvel::crypto {
namespace {

constexpr std::size_t ALPN_PROTOCOL_MAX_BYTES = 255;

// What the context's callbacks read, kept in the context's own data so that it lives exactly
// as long as the context and every connection made from it.
struct ServerCallbacks {
  // The protocol in ALPN's wire form: its length in one byte, then its name.
  std::string alpn;
  // Called during handshakes, on whichever thread runs them, so a renewed key can be served
  // without building a new context.
  CertifiedKeySource certificate;
};

// OpenSSL runs this when a context is freed, with null if the slot was never set, which delete
// accepts.
void free_server_callbacks(void*, void* callbacks, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<ServerCallbacks*>(callbacks);
}

// The slot in every SSL_CTX's data that holds its ServerCallbacks; -1 when OpenSSL gave none.
int server_callbacks_index() {
  // A function-local static is initialised once even under concurrent calls, so all contexts share
  // a single slot.
  static const int index =
      SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_server_callbacks);
  return index;
}

int present_certificate(SSL* ssl, void* argument) {
  const auto* callbacks = static_cast<const ServerCallbacks*>(argument);
  // Holding the shared pointer keeps this key and chain alive through the calls below, even if the
  // source moves on to another one meanwhile.
  const std::shared_ptr<const CertifiedKey> current = callbacks->certificate();
  // Returning 0 ends the handshake with an alert.
  if (!current || current->chain.empty()) {
    return 0;
  }
  if (SSL_use_certificate(ssl, current->chain.front().get()) != 1 ||
      SSL_use_PrivateKey(ssl, current->key.get()) != 1) {
    return 0;
  }
  // The first entry was set as the leaf above, so the rest go out as its chain. The add1 form
  // takes its own reference and leaves the shared chain intact.
  for (std::size_t i = 1; i < current->chain.size(); ++i) {
    if (SSL_add1_chain_cert(ssl, current->chain[i].get()) != 1) {
      return 0;
    }
  }
  return 1;
}

int select_protocol(SSL*, const unsigned char** out, unsigned char* out_length,
                    const unsigned char* offered, unsigned int offered_length, void* argument) {
  const auto* callbacks = static_cast<const ServerCallbacks*>(argument);
  unsigned char* selected = nullptr;
  // Without a common protocol this still sets an output, the first one the client offered, so only
  // the negotiated result may be accepted.
  if (SSL_select_next_proto(&selected, out_length,
                            reinterpret_cast<const unsigned char*>(callbacks->alpn.data()),
                            static_cast<unsigned int>(callbacks->alpn.size()), offered,
                            offered_length) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

} // namespace

base::Result<SslCtxPtr> make_tls_server_context(TlsServerSettings settings) {
  if (settings.alpn.empty() || settings.alpn.size() > ALPN_PROTOCOL_MAX_BYTES) {
    return base::Error("an ALPN protocol name has 1 to 255 bytes", base::ErrorKind::InvalidInput);
  }
  if (auto loaded = init_crypto(); !loaded) {
    return std::move(loaded.error()).context("loading the cryptography provider");
  }
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  const int index = server_callbacks_index();
  if (!ctx || index < 0) {
    return openssl_error().context("making a TLS context");
  }
  auto callbacks = std::make_unique<ServerCallbacks>();
  // The name "h2" becomes the bytes 02 68 32. The size check at the top ensures that the length
  // fits in its one byte.
  callbacks->alpn.push_back(static_cast<char>(settings.alpn.size()));
  callbacks->alpn.append(settings.alpn);
  callbacks->certificate = std::move(settings.certificate);
  if (SSL_CTX_set_ex_data(ctx.get(), index, callbacks.get()) != 1) {
    return openssl_error().context("making a TLS context");
  }
  // Ownership passes to the context only once the slot is set. Until then the unique_ptr frees the
  // object on failure; from here on, freeing ctx does.
  ServerCallbacks* owned = callbacks.release();

  SSL_CTX* c = ctx.get();
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1) {
    return openssl_error().context("setting the TLS versions");
  }
  const std::string groups(settings.groups);
  if (SSL_CTX_set1_groups_list(c, groups.c_str()) != 1) {
    return openssl_error().context("setting the key-exchange groups");
  }
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(c, select_protocol, owned);
  SSL_CTX_set_cert_cb(c, present_certificate, owned);
  return ctx;
}

} // namespace quorvel::crypto

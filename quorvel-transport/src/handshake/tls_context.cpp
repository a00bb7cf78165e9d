/*
 * Builds the two OpenSSL contexts, one per side, that an endpoint's TLS sessions are made from.
 * `create` loads the crypto provider, signs one certificate with the endpoint's key and passes
 * both to `make_ctx` for client and server, which differ in method, groups and callbacks. Each
 * finished SSL_CTX carries a pointer back to its TlsContext, through which `of` leads a callback
 * from an SSL to the endpoint's settings.
 */
#include "handshake/tls_context.h"

#include "handshake/tls_session.h"

#include "quorvel/crypto/init.h"
#include "quorvel/crypto/openssl_error.h"
#include "quorvel/crypto/random.h"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace quorvel::transport::detail {
namespace {

base::Error openssl_error(std::string_view what) {
  return crypto::openssl_error().context("{}", what);
}

// The index under which each SSL_CTX keeps its TlsContext.
int context_index() {
  // The static initialiser runs once even with several threads, so the writing and the reading
  // side share one index.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// A self-signed certificate of the endpoint's key. Peers look only at the key: validity
// dates and names are never checked, so they carry plain fixed values.
base::Result<crypto::X509Ptr> self_signed(EVP_PKEY* key, const EndpointId& id) {
  crypto::X509Ptr cert(X509_new());
  if (!cert) {
    return openssl_error("making a certificate");
  }
  std::array<std::uint8_t, 16> serial{};
  crypto::random_bytes(serial);
  // With the top bit clear, the DER form of the serial number needs no leading zero byte and stays
  // within 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial.data(), serial.size(), nullptr);
  // X.509 counts versions from zero, so 2 means version 3. From here `ok` gathers the outcome, and
  // the first failure skips the remaining steps; BN_free still runs and accepts null.
  bool ok = number != nullptr && X509_set_version(cert.get(), 2) == 1 &&
            BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(number);
  std::string name = id.to_string();
  X509_NAME* subject = X509_get_subject_name(cert.get());
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365 * 20) != nullptr &&
       X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                                  0) == 1 &&
       X509_set_issuer_name(cert.get(), subject) == 1 && X509_set_pubkey(cert.get(), key) == 1 &&
       X509_sign(cert.get(), key, nullptr) > 0; // Ed25519 signs without a separate digest
  if (!ok) {
    return openssl_error("signing the endpoint's certificate");
  }
  return cert;
}

base::Result<crypto::SslCtxPtr> make_ctx(Side side, EVP_PKEY* key, X509* cert,
                                         const std::string& groups) {
  crypto::SslCtxPtr ctx(
      SSL_CTX_new(side == Side::Server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) {
    return openssl_error("making a TLS context");
  }
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  // QUIC forbids the compatibility ChangeCipherSpec and a legacy session id.
  SSL_CTX_clear_options(c, SSL_OP_ENABLE_MIDDLEBOX_COMPAT);
  // No tickets: resumption and early data are not used, and TLS 1.3 tickets stop only with
  // both settings.
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_num_tickets(c, 0);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  // The certificate goes first, because OpenSSL then checks that the private key belongs to it.
  // The context takes its own references, so the caller may free both afterwards.
  if (SSL_CTX_use_certificate(c, cert) != 1 || SSL_CTX_use_PrivateKey(c, key) != 1) {
    return openssl_error("loading the endpoint's key");
  }
  if (SSL_CTX_set1_sigalgs_list(c, "ed25519") != 1 ||
      SSL_CTX_set_ciphersuites(c, CIPHER_SUITES) != 1) {
    return openssl_error("setting signature algorithms and cipher suites");
  }
  if (SSL_CTX_set1_groups_list(c, groups.c_str()) != 1) {
    // The returned error is built without OpenSSL's queue, so the queue is emptied here; an entry
    // left behind could mislead a later SSL_get_error on this thread.
    ERR_clear_error();
    return base::Error::of_kind(base::ErrorKind::InvalidInput,
                                "OpenSSL does not know the key-exchange groups \"{}\"", groups);
  }
  // The flags make a server ask for a client certificate and refuse a client without one.
  // Otherwise the verify callback would not run there and the session would have no peer id.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  if (auto installed = install_session_callbacks(c, side); !installed) {
    return installed.error();
  }
  return ctx;
}

} // namespace

base::Result<std::unique_ptr<TlsContext>> TlsContext::create(const SecretKey& key,
                                                             std::vector<std::string> protocols,
                                                             const KeyExchangeGroups& groups) {
  // Our provider's group must be loaded before any context exists: OpenSSL reads the groups
  // a context knows when it is made.
  if (auto loaded = crypto::init_crypto(); !loaded) {
    return std::move(loaded.error()).context("loading the cryptography provider");
  }
  EVP_PKEY* pkey = key.ed25519().native_handle();
  auto cert = self_signed(pkey, key.public_id());
  if (!cert) {
    return cert.error();
  }
  auto context = std::make_unique<TlsContext>(Passkey(), key.public_id(), std::move(protocols));
  auto client = make_ctx(Side::Client, pkey, cert->get(), groups.client);
  if (!client) {
    return std::move(client.error()).context("setting up TLS as client");
  }
  auto server = make_ctx(Side::Server, pkey, cert->get(), groups.server);
  if (!server) {
    return std::move(server.error()).context("setting up TLS as server");
  }
  context->client_ = std::move(*client);
  context->server_ = std::move(*server);
  // The stored pointer is the heap object's address, which stays the same when the returned
  // unique_ptr is moved.
  SSL_CTX_set_ex_data(context->client_.get(), context_index(), context.get());
  SSL_CTX_set_ex_data(context->server_.get(), context_index(), context.get());
  return context;
}

TlsContext::~TlsContext() = default;

TlsContext& TlsContext::of(SSL* ssl) {
  // The result is dereferenced unchecked, so the SSL must come from a context that `create`
  // finished, and the TlsContext must still be alive.
  return *static_cast<TlsContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), context_index()));
}

} // namespace quorvel::transport::detail

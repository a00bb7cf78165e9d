/*
 * Builds throwaway TLS identities and contexts, then runs a handshake between two ends held in the
 * same process. Contexts come from an identity plus the peer's public key, a pair comes from two
 * contexts, and the driver alternates between the pair's ends. No socket is involved: each end
 * reads from and writes to its own memory BIOs, and bytes cross only when they are carried over.
 * The pinned key is held by pointer from context creation until the peer's certificate is checked.
 */
#include "quorvel/crypto/testing/memory_tls.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>

namespace quorvel::crypto::testing {
namespace {

// Accepts the peer's leaf certificate when its key is the pinned Ed25519 key; the handshake's
// CertificateVerify then proves the peer holds it.
int verify_pinned_key(X509_STORE_CTX* store, void* pinned) {
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  EVP_PKEY* key = leaf != nullptr ? X509_get0_pubkey(leaf) : nullptr;
  std::array<std::uint8_t, ED25519_PUBLIC_KEY_BYTES> raw{};
  std::size_t length = raw.size();
  // The type is tested before the raw bytes because an X25519 key is also 32 bytes long and would
  // pass on length alone.
  if (key == nullptr || EVP_PKEY_is_a(key, "ED25519") != 1 ||
      EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  base::Result<Ed25519PublicKey> presented = Ed25519PublicKey::from_bytes(raw);
  if (!presented || *presented != *static_cast<const Ed25519PublicKey*>(pinned)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

// One handshake step of one side: true when its handshake is complete.
base::Result<bool> step(SSL* ssl, std::string_view side) {
  int result = SSL_do_handshake(ssl);
  if (result == 1) {
    return true;
  }
  // An empty memory BIO reports a retry, not an end of stream, so this means the peer's next
  // flight has not been carried over yet.
  if (SSL_get_error(ssl, result) == SSL_ERROR_WANT_READ) {
    return false;
  }
  return openssl_error().context("{} handshake", side);
}

} // namespace

base::Result<TlsIdentity> make_tls_identity() {
  base::Result<Ed25519SecretKey> key = Ed25519SecretKey::generate();
  if (!key) {
    return std::move(key.error());
  }
  X509Ptr certificate(X509_new());
  X509_NAME* name = certificate ? X509_get_subject_name(certificate.get()) : nullptr;
  const auto* common_name = reinterpret_cast<const unsigned char*>("quorvel test");
  // The name is edited in place inside the certificate, which owns it, and is null only when the
  // first test has already ended the chain. Signing comes last because the signature covers all
  // the fields set before it.
  if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600) == nullptr ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, common_name, -1, -1, 0) != 1 ||
      X509_set_issuer_name(certificate.get(), name) != 1 ||
      X509_set_pubkey(certificate.get(), key->native_handle()) != 1 ||
      // Ed25519 signs without a separate digest.
      X509_sign(certificate.get(), key->native_handle(), nullptr) <= 0) {
    return openssl_error().context("making a test certificate");
  }
  return TlsIdentity{std::move(*key), std::move(certificate)};
}

base::Result<SslCtxPtr> make_tls_context(TlsRole role, const TlsIdentity& own,
                                         const Ed25519PublicKey& pinned_peer, const char* groups) {
  SslCtxPtr context(
      SSL_CTX_new(role == TlsRole::Client ? TLS_client_method() : TLS_server_method()));
  // The certificate is set before the private key, so OpenSSL can refuse a key that does not match
  // it. The context takes its own references to both, so `own` may go away first. Zero tickets
  // keep the server from writing session messages after the handshake.
  if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(context.get(), NODE_CIPHER_SUITES) != 1 ||
      SSL_CTX_set1_sigalgs_list(context.get(), "ed25519") != 1 ||
      SSL_CTX_use_certificate(context.get(), own.certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.get(), own.key.native_handle()) != 1 ||
      SSL_CTX_set_num_tickets(context.get(), 0) != 1) {
    return openssl_error().context("making a test TLS context");
  }
  // This fails when the linked OpenSSL does not know a listed group, so the error names the list.
  if (SSL_CTX_set1_groups_list(context.get(), groups) != 1) {
    return openssl_error().context("setting the groups {}", groups);
  }
  SSL_CTX_set_options(context.get(), SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // On the server these flags request a client certificate and refuse a client that sends none, a
  // case in which the callback has no leaf to check.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(context.get(), verify_pinned_key,
                                   const_cast<Ed25519PublicKey*>(&pinned_peer));
  return context;
}

base::Result<TlsPair> make_tls_pair(SSL_CTX* client_context, SSL_CTX* server_context) {
  TlsPair pair{SslPtr(SSL_new(client_context)), SslPtr(SSL_new(server_context))};
  for (SSL* ssl : {pair.client.get(), pair.server.get()}) {
    BIO* in = ssl != nullptr ? BIO_new(BIO_s_mem()) : nullptr;
    BIO* out = in != nullptr ? BIO_new(BIO_s_mem()) : nullptr;
    // One test covers all three allocations, since a null earlier one leaves `out` null. Until
    // SSL_set_bio hands both BIOs to `ssl`, `in` must be freed here; BIO_free accepts null.
    if (out == nullptr) {
      BIO_free(in);
      return openssl_error().context("making a test TLS connection");
    }
    SSL_set_bio(ssl, in, out);
  }
  SSL_set_connect_state(pair.client.get());
  SSL_set_accept_state(pair.server.get());
  return pair;
}

void carry(SSL* from, SSL* to) {
  std::array<char, 16384> buffer;
  int length = 0;
  // Repeats until the BIO is empty, so a flight larger than the buffer crosses whole: 20000 bytes
  // take reads of 16384 and 3616.
  while ((length = BIO_read(SSL_get_wbio(from), buffer.data(), buffer.size())) > 0) {
    BIO_write(SSL_get_rbio(to), buffer.data(), length);
  }
}

base::Result<void> run_tls_handshake(TlsPair& pair) {
  bool client_done = false;
  bool server_done = false;
  // A full TLS 1.3 handshake, with a HelloRetryRequest, takes three flights each way.
  for (int round = 0; round < 6 && !(client_done && server_done); ++round) {
    if (!client_done) {
      base::Result<bool> done = step(pair.client.get(), "client");
      // Carried before the result is examined, so that an alert written by a failing client still
      // reaches the server's input. The client steps first because TLS starts with its hello;
      // without a retry request it finishes in the second round, and the server does so later in
      // that same round.
      carry(pair.client.get(), pair.server.get());
      if (!done) {
        return std::move(done.error());
      }
      client_done = *done;
    }
    if (!server_done) {
      base::Result<bool> done = step(pair.server.get(), "server");
      carry(pair.server.get(), pair.client.get());
      if (!done) {
        return std::move(done.error());
      }
      server_done = *done;
    }
  }
  if (!(client_done && server_done)) {
    return base::Error("the test handshake did not finish");
  }
  return base::ok();
}

} // namespace quorvel::crypto::testing

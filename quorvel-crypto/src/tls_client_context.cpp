/*
 * Builds an OpenSSL client context that requires a verified server certificate and at least TLS
 * 1.2. Trust comes either from the caller's DER roots alone or, when no list is given, from the
 * system's default places, which are refused if they hold no certificate. On failure an error is
 * returned and the half-built context is freed.
 */
#include "quorvel/crypto/tls_client_context.h"

#include "quorvel/crypto/init.h"
#include "quorvel/crypto/openssl_error.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace quorvel::crypto {
namespace {

// Where OpenSSL looks for the system's trusted certificates, the environment first.
std::filesystem::path default_place(const char* variable, const char* built_in) {
  const char* set = std::getenv(variable);
  return (set != nullptr && *set != '\0') ? set : built_in;
}

// Whether the system's places hold a certificate: the bundle's are in the store once loaded,
// a folder's are read only when a chain asks for them, so a folder with entries counts.
bool system_places_hold_certificates(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  if (objects != nullptr && sk_X509_OBJECT_num(objects) > 0) {
    return true;
  }
  // With an error_code, a missing or unreadable folder counts as holding nothing instead of
  // throwing.
  std::error_code code;
  std::filesystem::directory_iterator entries(
      default_place(X509_get_default_cert_dir_env(), X509_get_default_cert_dir()), code);
  return !code && entries != std::filesystem::directory_iterator();
}

} // namespace

base::Result<SslCtxPtr> make_tls_client_context(TlsClientSettings settings) {
  if (auto loaded = init_crypto(); !loaded) {
    return std::move(loaded.error()).context("loading the cryptography provider");
  }
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    return openssl_error().context("making a TLS context");
  }
  const std::string groups(settings.groups);
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set1_groups_list(ctx.get(), groups.c_str()) != 1) {
    return openssl_error().context("setting the TLS versions and the groups {}", groups);
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // An absent list selects the system's roots. A list that is present but empty adds nothing,
  // which leaves the context with no roots to verify against.
  if (!settings.roots) {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return openssl_error().context("loading the system's trusted certificates");
    }
    // The call above succeeds even when neither the bundle nor the folder exists, so their absence
    // has to be looked for separately.
    if (!system_places_hold_certificates(ctx.get())) {
      return base::Error(std::string(NO_TRUSTED_CERTIFICATES_FOUND), base::ErrorKind::NotFound);
    }
    return ctx;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  for (const base::Bytes& der : *settings.roots) {
    // d2i_X509 advances the pointer it is given, so it gets one of its own.
    const unsigned char* cursor = der.data();
    X509Ptr root(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    // The store takes its own reference, so root can be released at the end of the round.
    if (!root || X509_STORE_add_cert(store, root.get()) != 1) {
      return openssl_error().context("adding a trusted certificate");
    }
  }
  return ctx;
}

} // namespace quorvel::crypto

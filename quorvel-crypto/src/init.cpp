#include "quorvel/crypto/init.h"

#include "hybrid_group_provider.h"
#include "quorvel/crypto/openssl_error.h"

#include <openssl/provider.h>

#include <array>
#include <cstdlib>

namespace quorvel::crypto {
namespace {

// The handles that init_crypto keeps, set once while it runs; the default provider first.
std::array<OSSL_PROVIDER*, 2>& loaded_providers() {
  static std::array<OSSL_PROVIDER*, 2> providers{};
  return providers;
}

// Gives the handles back at exit. It is registered after OpenSSL registered its own clean-up
// (OpenSSL initialises itself on the first load), so it runs before that clean-up, which then
// frees the providers instead of leaving them behind.
void unload_providers() {
  for (OSSL_PROVIDER*& provider : loaded_providers()) {
    if (provider != nullptr) {
      OSSL_PROVIDER_unload(provider);
      provider = nullptr;
    }
  }
}

base::Result<void> load_providers() {
  if (OSSL_PROVIDER_add_builtin(nullptr, HYBRID_GROUP_PROVIDER_NAME, hybrid_group_provider_init) !=
      1) {
    return openssl_error().context("registering the {} provider", HYBRID_GROUP_PROVIDER_NAME);
  }
  // Loading any provider by name switches off OpenSSL's implicit "default", which serves
  // everything else (X25519, Ed25519, AES-GCM, ...), so it is loaded explicitly.
  std::array<OSSL_PROVIDER*, 2>& providers = loaded_providers();
  providers[0] = OSSL_PROVIDER_load(nullptr, "default");
  if (providers[0] == nullptr) {
    return openssl_error().context("loading OpenSSL's default provider");
  }
  providers[1] = OSSL_PROVIDER_load(nullptr, HYBRID_GROUP_PROVIDER_NAME);
  if (providers[1] == nullptr) {
    return openssl_error().context("loading the {} provider", HYBRID_GROUP_PROVIDER_NAME);
  }
  // Should registering fail, the providers merely stay loaded until the process ends.
  static_cast<void>(std::atexit(unload_providers));
  return base::ok();
}

} // namespace

base::Result<void> init_crypto() {
  // A function-local static runs its initialiser once, even when threads race to it.
  static const base::Result<void> result = load_providers();
  return result;
}

} // namespace quorvel::crypto

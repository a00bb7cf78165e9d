// Feeds arbitrary bytes to the X25519MLKEM768 provider as the peer's key share, the way libssl
// hands it over: the first byte picks the side, the rest is the share. As server, the bytes
// are set into an empty key and encapsulated to; as client, they are decapsulated with a key
// pair made once per run. A share that is taken must give outputs of the wire sizes.

#include "quorvel/crypto/hybrid_group.h"
#include "quorvel/crypto/init.h"
#include "quorvel/crypto/openssl_ptr.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using quorvel::crypto::EvpPkeyCtxPtr;
using quorvel::crypto::EvpPkeyPtr;

constexpr const char* GROUP = "X25519MLKEM768";

EvpPkeyPtr make_key(bool key_pair) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, GROUP, nullptr));
  EVP_PKEY* key = nullptr;
  bool made = ctx && (key_pair ? EVP_PKEY_keygen_init(ctx.get()) == 1 &&
                                     EVP_PKEY_keygen(ctx.get(), &key) == 1
                               : EVP_PKEY_paramgen_init(ctx.get()) == 1 &&
                                     EVP_PKEY_paramgen(ctx.get(), &key) == 1);
  if (!made) {
    std::abort();
  }
  return EvpPkeyPtr(key);
}

void as_server(const std::uint8_t* share, std::size_t size) {
  EvpPkeyPtr peer = make_key(false);
  if (EVP_PKEY_set1_encoded_public_key(peer.get(), share, size) != 1) {
    return;
  }
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
  unsigned char out[quorvel::crypto::X25519MLKEM768_SERVER_SHARE_BYTES];
  unsigned char secret[quorvel::crypto::X25519MLKEM768_SHARED_SECRET_BYTES];
  std::size_t out_length = sizeof out;
  std::size_t secret_length = sizeof secret;
  if (!ctx || EVP_PKEY_encapsulate_init(ctx.get(), nullptr) != 1) {
    std::abort();
  }
  if (EVP_PKEY_encapsulate(ctx.get(), out, &out_length, secret, &secret_length) == 1 &&
      (out_length != sizeof out || secret_length != sizeof secret)) {
    std::abort();
  }
}

void as_client(const std::uint8_t* share, std::size_t size) {
  static const EvpPkeyPtr own = make_key(true);
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  unsigned char secret[quorvel::crypto::X25519MLKEM768_SHARED_SECRET_BYTES];
  std::size_t secret_length = sizeof secret;
  if (!ctx || EVP_PKEY_decapsulate_init(ctx.get(), nullptr) != 1) {
    std::abort();
  }
  if (EVP_PKEY_decapsulate(ctx.get(), secret, &secret_length, share, size) == 1 &&
      secret_length != sizeof secret) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || !quorvel::crypto::init_crypto()) {
    return 0;
  }
  if (data[0] % 2 == 0) {
    as_server(data + 1, size - 1);
  } else {
    as_client(data + 1, size - 1);
  }
  ERR_clear_error();
  return 0;
}

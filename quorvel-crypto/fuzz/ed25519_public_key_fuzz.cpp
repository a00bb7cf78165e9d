// Reads arbitrary bytes as a peer's Ed25519 public key (the first 32), a signature (the next
// 64) and the signed message (the rest). An accepted key must keep its exact bytes.

#include "quorvel/crypto/ed25519.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::crypto;
  const quorvel::base::ByteView input(data, size);
  const std::size_t key_length = size < ED25519_PUBLIC_KEY_BYTES ? size : ED25519_PUBLIC_KEY_BYTES;
  quorvel::base::Result<Ed25519PublicKey> key =
      Ed25519PublicKey::from_bytes(input.first(key_length));
  if (!key) {
    return 0;
  }
  if (std::memcmp(key->bytes().data(), data, ED25519_PUBLIC_KEY_BYTES) != 0) {
    std::abort();
  }
  const quorvel::base::ByteView rest = input.subspan(key_length);
  const std::size_t signature_length =
      rest.size() < ED25519_SIGNATURE_BYTES ? rest.size() : ED25519_SIGNATURE_BYTES;
  static_cast<void>(key->verify(rest.subspan(signature_length), rest.first(signature_length)));
  return 0;
}

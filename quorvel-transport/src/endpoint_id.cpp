#include "quorvel/transport/endpoint_id.h"

#include "quorvel/base/hex.h"
#include "quorvel/crypto/random.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

namespace quorvel::transport {

base::Result<EndpointId> EndpointId::from_bytes(base::ByteView bytes) {
  if (bytes.size() != SIZE) {
    return base::Error::of_kind(base::ErrorKind::InvalidInput, "an endpoint id is 32 bytes, not {}",
                                bytes.size());
  }
  std::array<std::uint8_t, SIZE> copy{};
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  return EndpointId(copy);
}

base::Result<EndpointId> EndpointId::parse(std::string_view text) {
  auto bytes = base::from_hex(text);
  if (!bytes || bytes->size() != SIZE) {
    return base::Error::of_kind(base::ErrorKind::InvalidInput,
                                "not an endpoint id (64 hexadecimal digits): \"{}\"", text);
  }
  return from_bytes(*bytes);
}

std::string EndpointId::to_string() const {
  return base::to_hex(bytes_);
}

std::string EndpointId::short_string() const {
  return to_string().substr(0, 10);
}

namespace {
// The public half of an Ed25519 seed; the seed is always a valid secret, so a failure here is
// OpenSSL being unusable.
EndpointId public_of(base::ByteView seed) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  std::array<std::uint8_t, EndpointId::SIZE> public_key{};
  std::size_t length = public_key.size();
  if (key == nullptr || EVP_PKEY_get_raw_public_key(key, public_key.data(), &length) != 1 ||
      length != public_key.size()) {
    EVP_PKEY_free(key);
    fmt::print(stderr, "bug: OpenSSL cannot derive an Ed25519 public key\n");
    std::abort();
  }
  EVP_PKEY_free(key);
  return EndpointId(public_key);
}
} // namespace

SecretKey SecretKey::generate() {
  crypto::SecretBytes<SIZE> seed;
  crypto::random_bytes(seed.span());
  EndpointId id = public_of(seed.view());
  return SecretKey(std::move(seed), id);
}

base::Result<SecretKey> SecretKey::from_bytes(base::ByteView seed) {
  if (seed.size() != SIZE) {
    return base::Error::of_kind(base::ErrorKind::InvalidInput,
                                "an endpoint's secret key is 32 bytes, not {}", seed.size());
  }
  crypto::SecretBytes<SIZE> copy(std::span<const std::uint8_t, SIZE>(seed.data(), SIZE));
  EndpointId id = public_of(copy.view());
  return SecretKey(std::move(copy), id);
}

} // namespace quorvel::transport

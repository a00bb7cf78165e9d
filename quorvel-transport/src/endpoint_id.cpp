/*
 * Turns raw bytes or hexadecimal text into endpoint ids and back, and makes secret keys that carry
 * their public id with them. Both ways into an id end in `from_bytes`, and both ways into a key
 * end in the constructor, which derives the id.
 */
#include "quorvel/transport/endpoint_id.h"

#include "quorvel/base/hex.h"
#include <algorithm>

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
  // Ten hexadecimal digits show the first 5 of the 32 bytes, so different ids can share a short
  // form.
  return to_string().substr(0, 10);
}

// The id is read from `key_`, since `key` is moved from by then; `key_` must therefore be declared
// before `public_id_`.
SecretKey::SecretKey(crypto::Ed25519SecretKey key)
    : key_(std::move(key)), public_id_(key_.public_key().bytes()) {}

base::Result<SecretKey> SecretKey::generate() {
  auto key = crypto::Ed25519SecretKey::generate();
  if (!key) {
    return std::move(key.error()).context("making an endpoint key");
  }
  return SecretKey(std::move(*key));
}

base::Result<SecretKey> SecretKey::from_bytes(base::ByteView seed) {
  auto key = crypto::Ed25519SecretKey::from_bytes(seed);
  if (!key) {
    return std::move(key.error()).context("reading an endpoint key");
  }
  return SecretKey(std::move(*key));
}

} // namespace quorvel::transport

/*
 * Converts endpoint ids between 32 raw bytes and hexadecimal text; parse() decodes and then goes
 * through from_bytes(), which copies its input.
 */
#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/crypto/short_id.h"

#include "quorvel/base/hex.h"

#include <algorithm>

namespace quorvel::crypto {

base::Result<EndpointId> EndpointId::from_bytes(base::ByteView bytes) {
  if (bytes.size() != SIZE) {
    return base::Error::of_kind(base::ErrorKind::InvalidInput, "an endpoint id is 32 bytes, not {}",
                                bytes.size());
  }
  Array copy{};
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  return EndpointId(copy);
}

base::Result<EndpointId> EndpointId::parse(std::string_view text) {
  auto bytes = base::from_hex(text);
  // The size is checked here too, so that 62 valid digits, which decode to 31 bytes, give an error
  // quoting the text.
  if (!bytes || bytes->size() != SIZE) {
    return base::Error::of_kind(base::ErrorKind::InvalidInput,
                                "not an endpoint id (64 hexadecimal digits): \"{}\"", text);
  }
  return from_bytes(*bytes);
}

std::string EndpointId::to_string() const {
  return base::to_hex(bytes_);
}

std::string EndpointId::short_id() const {
  return short_id_of(bytes_);
}

} // namespace quorvel::crypto

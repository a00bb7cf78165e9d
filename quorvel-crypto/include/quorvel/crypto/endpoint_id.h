#pragma once
// Who an endpoint is: the 32 bytes of its Ed25519 public key.
//
// Connections are made to an id, the records of the system name devices by it, and the wire
// carries it as 32 raw bytes without a length. Text form: 64 lower-case hexadecimal digits.
// Any 32 bytes make an id; whether they are a usable Ed25519 key is checked where a peer
// presents it (`Ed25519PublicKey::from_bytes`).

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace quorvel::crypto {

class EndpointId {
public:
  static constexpr std::size_t SIZE = ED25519_PUBLIC_KEY_BYTES;
  using Array = std::array<std::uint8_t, SIZE>;

  // All zero bytes: no device has this key, so it stands for "no id yet" in records.
  constexpr EndpointId() = default;
  constexpr explicit EndpointId(const Array& bytes) : bytes_(bytes) {}
  explicit EndpointId(const Ed25519PublicKey& key) : bytes_(key.bytes()) {}
  // Fails with kind InvalidInput unless `bytes` holds exactly 32 bytes.
  static base::Result<EndpointId> from_bytes(base::ByteView bytes);
  // Reads the text form. Fails with kind InvalidInput.
  static base::Result<EndpointId> parse(std::string_view text);

  constexpr const Array& bytes() const { return bytes_; }
  base::ByteView view() const { return bytes_; }
  // The 64-digit text form.
  std::string to_string() const;
  // The short public id, for logs and error texts (see short_id.h).
  std::string short_id() const;

  friend auto operator<=>(const EndpointId&, const EndpointId&) = default;

private:
  Array bytes_{};
};

} // namespace quorvel::crypto

// Ids are public keys, so any eight of their bytes spread well.
template <> struct std::hash<quorvel::crypto::EndpointId> {
  std::size_t operator()(const quorvel::crypto::EndpointId& id) const noexcept {
    std::size_t value = 0;
    std::memcpy(&value, id.bytes().data(), sizeof value);
    return value;
  }
};

template <> struct fmt::formatter<quorvel::crypto::EndpointId> : fmt::formatter<std::string> {
  template <class Context> auto format(const quorvel::crypto::EndpointId& id, Context& ctx) const {
    return fmt::formatter<std::string>::format(id.to_string(), ctx);
  }
};

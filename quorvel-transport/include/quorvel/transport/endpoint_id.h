#pragma once
// Who an endpoint is: its Ed25519 key pair.
//
// The public key is the endpoint id; connections are made to an id, and the TLS handshake
// proves on both sides that the peer holds the secret key of the id it claims. Text form: 64
// lower-case hexadecimal digits. An id is 32 bytes; whether they are a usable Ed25519 key is
// checked where a peer presents it.

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"
#include "quorvel/crypto/ed25519.h"

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::transport {

class EndpointId {
public:
  static constexpr std::size_t SIZE = 32;

  EndpointId() = default;
  explicit EndpointId(const std::array<std::uint8_t, SIZE>& bytes) : bytes_(bytes) {}
  // Fails with kind InvalidInput unless `bytes` holds exactly 32 bytes.
  static base::Result<EndpointId> from_bytes(base::ByteView bytes);
  // Reads the 64-digit text form. Fails with kind InvalidInput.
  static base::Result<EndpointId> parse(std::string_view text);

  const std::array<std::uint8_t, SIZE>& bytes() const { return bytes_; }
  base::ByteView view() const { return bytes_; }
  // The 64-digit text form.
  std::string to_string() const;
  // The first 10 digits, for logs.
  std::string short_string() const;

  friend auto operator<=>(const EndpointId&, const EndpointId&) = default;

private:
  std::array<std::uint8_t, SIZE> bytes_{};
};

// The Ed25519 secret key of an endpoint. Move-only, so the secret has one owner; formats as
// its public id only.
class SecretKey {
public:
  // A fresh key from the system's random source. Fails (kind Other) only when OpenSSL does.
  static base::Result<SecretKey> generate();
  // The key of a stored 32-byte seed. Fails with kind InvalidInput on another length.
  static base::Result<SecretKey> from_bytes(base::ByteView seed);

  const EndpointId& public_id() const { return public_id_; }
  const crypto::Ed25519SecretKey& ed25519() const { return key_; }

private:
  explicit SecretKey(crypto::Ed25519SecretKey key);

  crypto::Ed25519SecretKey key_;
  EndpointId public_id_;
};

} // namespace quorvel::transport

template <> struct fmt::formatter<quorvel::transport::EndpointId> : fmt::formatter<std::string> {
  template <class Context>
  auto format(const quorvel::transport::EndpointId& id, Context& ctx) const {
    return fmt::formatter<std::string>::format(id.to_string(), ctx);
  }
};

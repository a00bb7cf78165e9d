#pragma once
// Who this endpoint is: its Ed25519 key pair.
//
// The public key is the endpoint id; connections are made to an id, and the TLS handshake
// proves on both sides that the peer holds the secret key of the id it claims.

#include "quorvel/crypto/ed25519.h"
#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

namespace quorvel::transport {

// The transport's interface speaks of ids in its own namespace; it is crypto's one type.
using crypto::EndpointId;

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

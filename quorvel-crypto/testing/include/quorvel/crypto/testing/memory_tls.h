#pragma once
// A TLS 1.3 client and server in one thread, joined by memory BIOs, each with a self-signed
// Ed25519 certificate and pinning the other's key, as two nodes meet. Shared by the tests and
// the benchmarks of the handshake and of the transport.

#include "quorvel/crypto/ed25519.h"
#include "quorvel/crypto/openssl_error.h"
#include "quorvel/crypto/openssl_ptr.h"

#include "quorvel/base/error.h"

#include <openssl/ssl.h>

#include <string_view>

namespace quorvel::crypto::testing {

inline constexpr const char* NODE_CIPHER_SUITES =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
inline constexpr const char* NODE_CLIENT_GROUPS = "X25519MLKEM768:X25519:P-256:P-384";
inline constexpr const char* NODE_SERVER_GROUPS = "X25519MLKEM768";

struct TlsIdentity {
  Ed25519SecretKey key;
  X509Ptr certificate;
};

base::Result<TlsIdentity> make_tls_identity();

enum class TlsRole { Client, Server };

// A TLS 1.3-only context offering `groups` that accepts only a peer presenting the pinned
// Ed25519 key. `pinned_peer` must outlive the context.
base::Result<SslCtxPtr> make_tls_context(TlsRole role, const TlsIdentity& own,
                                         const Ed25519PublicKey& pinned_peer, const char* groups);

struct TlsPair {
  SslPtr client;
  SslPtr server;
};

base::Result<TlsPair> make_tls_pair(SSL_CTX* client_context, SSL_CTX* server_context);

// Moves what one side wrote to the other side's input.
void carry(SSL* from, SSL* to);

// Drives both sides until both are done or one fails; the error names the side that failed
// first, over OpenSSL's reasons.
base::Result<void> run_tls_handshake(TlsPair& pair);

} // namespace quorvel::crypto::testing

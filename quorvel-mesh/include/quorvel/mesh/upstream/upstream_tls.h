#pragma once
// The TLS settings of the private DNS resolver's HTTPS (DNS over HTTPS and block-list
// downloads), made once per start of the private network and shared by its connections: the
// key-exchange groups every client here offers, TLS 1.3 and 1.2, and the servers checked
// against this computer's trusted certificates. A computer without usable certificates gets
// settings that trust nothing, so that its HTTPS fails instead of going unchecked.

#include "quorvel/crypto/openssl_ptr.h"

#include <memory>
#include <string_view>

namespace quorvel::mesh {

inline constexpr std::string_view UPSTREAM_LOG_TARGET = "quorvel_network::upstream";
// "{}" is the error with its causes.
inline constexpr std::string_view NO_CERTIFICATES_TO_TRUST =
    "this computer has no certificates to trust: {}";
// The groups offered, in this order.
inline constexpr std::string_view UPSTREAM_TLS_GROUPS = "X25519MLKEM768:X25519:P-256:P-384";

struct UpstreamTls {
  crypto::SslCtxPtr context;
  // False in the fallback, which trusts no server.
  bool system_roots = false;
};

// The settings with this computer's trusted certificates; without usable ones it logs
// NO_CERTIFICATES_TO_TRUST once and gives the fallback. Never fails.
std::shared_ptr<const UpstreamTls> build_upstream_tls_config();

// Gives `connection`, the context of a connection that another library (the HTTP client) made,
// the trusted certificates, groups and versions of `tls`; false when OpenSSL refuses one.
bool apply_upstream_tls(const UpstreamTls& tls, SSL_CTX* connection);

} // namespace quorvel::mesh

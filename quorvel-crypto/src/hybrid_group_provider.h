#pragma once
// An in-process OpenSSL provider that offers X25519MLKEM768 as a TLS 1.3 KEM group.
//
// libssl finds the group through the provider's "TLS-GROUP" capability when a TLS context is
// created, fetches the key manager named there, and runs the KEM of the same name:
//
//     client   keygen (key pair) -> encoded-pub-key = client share -> ... -> decapsulate
//     server   paramgen (empty key) -> set encoded-pub-key = client share -> encapsulate
//
// Keys, KEM contexts and secrets are our own objects; the provider keeps no other state.

#include <openssl/core.h>

namespace quorvel::crypto {

inline constexpr const char* HYBRID_GROUP_PROVIDER_NAME = "quorvel-hybrid-group";

// The provider's entry point, for OSSL_PROVIDER_add_builtin.
int hybrid_group_provider_init(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in,
                               const OSSL_DISPATCH** out, void** provider_context);

} // namespace quorvel::crypto

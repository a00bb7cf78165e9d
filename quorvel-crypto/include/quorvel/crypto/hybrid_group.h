#pragma once
// The TLS 1.3 key-exchange group X25519MLKEM768: ML-KEM-768 and X25519 run side by side, so
// the key stays secret while either of them holds. `init_crypto` (init.h) adds the group to
// OpenSSL; TLS code then names it in group lists like a built-in group.
//
// Wire layout of the key shares and the secret they give:
//
//     client share   ML-KEM-768 encapsulation key (1184) | X25519 public key (32)
//     server share   ML-KEM-768 ciphertext (1088)         | X25519 public key (32)
//     shared secret  ML-KEM-768 shared secret (32)        | X25519 shared secret (32)

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel::crypto {

// The name in OpenSSL group lists ("X25519MLKEM768:X25519:P-256:P-384").
inline constexpr std::string_view X25519MLKEM768_GROUP_NAME = "X25519MLKEM768";
// The TLS code point. OpenSSL 3.0's SSL_get_negotiated_group reports a group that a provider
// adds as TLSEXT_nid_unknown | X25519MLKEM768_GROUP_ID, and built-in groups by their NID.
inline constexpr std::uint16_t X25519MLKEM768_GROUP_ID = 0x11ec;

inline constexpr std::size_t X25519MLKEM768_CLIENT_SHARE_BYTES = 1184 + 32;
inline constexpr std::size_t X25519MLKEM768_SERVER_SHARE_BYTES = 1088 + 32;
inline constexpr std::size_t X25519MLKEM768_SHARED_SECRET_BYTES = 32 + 32;

} // namespace quorvel::crypto

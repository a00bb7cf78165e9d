#pragma once
// The AVX-512 form of AES-256-GCM behind `VectorAes256Gcm`; call only where the CPU has
// VAES, VPCLMULQDQ and AVX-512 (F, BW, VL).

#include "quorvel/crypto/aes_gcm.h"

#include <cstdint>

namespace quorvel::crypto::detail {

// Powers of GHASH's key kept per key: H^1 to H^16, byte-reversed.
inline constexpr int VAES_GCM_POWERS = 16;

// Expands `key` into 15 round keys (240 bytes) and the powers of H (256 bytes).
void vaes_gcm_prepare(Aes256Key key, std::uint8_t* round_keys, std::uint8_t* h_powers);
void vaes_gcm_seal(const std::uint8_t* round_keys, const std::uint8_t* h_powers, GcmNonce nonce,
                   base::ByteView associated, base::ByteView plain, std::uint8_t* out);
bool vaes_gcm_open(const std::uint8_t* round_keys, const std::uint8_t* h_powers, GcmNonce nonce,
                   base::ByteView associated, base::ByteView sealed, std::uint8_t* out);

} // namespace quorvel::crypto::detail

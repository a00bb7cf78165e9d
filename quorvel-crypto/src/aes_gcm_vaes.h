#pragma once
// The vector forms of AES-256-GCM behind `VectorAes256Gcm`. The 256-bit form needs VAES,
// VPCLMULQDQ and AVX2; the 512-bit form AVX-512 (F, BW, VL) as well. Call each only where
// the CPU has its instructions.

#include "quorvel/crypto/aes_gcm.h"

#include <cstdint>

namespace quorvel::crypto::detail {

// Powers of GHASH's key kept per key: H^1 to H^16, byte-reversed.
inline constexpr int VAES_GCM_POWERS = 16;

// Expands `key` into 15 round keys (240 bytes) and the powers of H (256 bytes), for both forms.
void vaes_gcm_prepare(Aes256Key key, std::uint8_t* round_keys, std::uint8_t* h_powers);

// Expands `key` into the 15 round keys alone, for single blocks.
void aes256_expand_key(Aes256Key key, std::uint8_t* round_keys);
// One block under round keys from either expansion. Needs AES-NI only.
void aes256_encrypt_block(const std::uint8_t* round_keys, const std::uint8_t* in,
                          std::uint8_t* out);

void vaes256_gcm_seal(const std::uint8_t* round_keys, const std::uint8_t* h_powers, GcmNonce nonce,
                      base::ByteView associated, base::ByteView plain, std::uint8_t* out);
bool vaes256_gcm_open(const std::uint8_t* round_keys, const std::uint8_t* h_powers, GcmNonce nonce,
                      base::ByteView associated, base::ByteView sealed, std::uint8_t* out);

void vaes512_gcm_seal(const std::uint8_t* round_keys, const std::uint8_t* h_powers, GcmNonce nonce,
                      base::ByteView associated, base::ByteView plain, std::uint8_t* out);
bool vaes512_gcm_open(const std::uint8_t* round_keys, const std::uint8_t* h_powers, GcmNonce nonce,
                      base::ByteView associated, base::ByteView sealed, std::uint8_t* out);

} // namespace quorvel::crypto::detail

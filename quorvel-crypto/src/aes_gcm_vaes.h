#pragma once
// The vector forms of AES-256-GCM behind `VectorAes256Gcm`. The 256-bit form needs VAES,
// VPCLMULQDQ and AVX2; the 512-bit form AVX-512 (F, BW, VL) as well. Call each only where
// the CPU has its instructions.

#include "quorvel/crypto/aes_gcm.h"

#include <cstddef>
#include <cstdint>

namespace quorvel::crypto::detail {

// Powers of GHASH's key kept per key, byte-reversed: half a QUIC packet of the largest UDP
// payload, so that a packet is hashed with two reductions. Enough for one reduction (97) was
// measured ~5 % faster a packet but holds 1.5 KiB a key, and every connection keeps several
// keys. The table runs from the highest power down to H^1, then three zero blocks: four lanes
// H^k, H^(k-1), H^(k-2), H^(k-3) are one load for any k from 1 up, and a lane below H^1 reads
// zeros.
inline constexpr int VAES_GCM_POWERS = 49;
inline constexpr std::size_t VAES_GCM_POWER_BYTES = 16 * (VAES_GCM_POWERS + 3);

// H^k, k from 1 to VAES_GCM_POWERS, in a table of powers.
inline const std::uint8_t* h_power(const std::uint8_t* h_powers, int k) {
  return h_powers + 16 * (VAES_GCM_POWERS - k);
}

// Expands `key` into 15 round keys (240 bytes) and the table of powers of H
// (VAES_GCM_POWER_BYTES), for both forms.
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

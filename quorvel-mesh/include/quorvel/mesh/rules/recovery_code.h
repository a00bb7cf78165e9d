#pragma once
// The recovery code of a network with signed rules, and the keys it stands for.
//
// A code is 160 random bits as 32 symbols of the check-code alphabet, shown in eight groups of
// four. The recovery key is the Ed25519 key whose secret is derived from the cleaned code, and
// the post-quantum recovery key is the ML-DSA-65 pair derived from that secret the way a
// device's post-quantum key is derived from its device secret.

#include "quorvel/crypto/ed25519.h"
#include "quorvel/crypto/ml_dsa.h"

#include "quorvel/base/error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::mesh {

inline constexpr std::size_t RECOVERY_CODE_SYMBOLS = 32;
// Random bytes behind a code: five bytes make eight symbols.
inline constexpr std::size_t RECOVERY_CODE_BYTES = 20;

// Derives the recovery key's secret from a cleaned code; the same in every program.
inline constexpr std::string_view RECOVERY_CODE_CONTEXT = "quorvel recovery code seed";
static_assert(RECOVERY_CODE_CONTEXT.size() == 26);
// Derives the ML-DSA-65 seed of an Ed25519 secret (a device's, or the recovery key's); the
// same in every program.
inline constexpr std::string_view DEVICE_PQ_KEY_CONTEXT = "quorvel device ml-dsa-65 key seed";
static_assert(DEVICE_PQ_KEY_CONTEXT.size() == 33);

inline constexpr std::string_view RECOVERY_CODE_REFUSAL =
    "a recovery code has 32 letters and digits, without 0, 1, I and O";

// A fresh code from the system's random source, in its shown form
// "XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX".
std::string make_recovery_code();

// The code of 20 given bytes, in its shown form; make_recovery_code with chosen randomness.
std::string format_recovery_code(std::span<const std::uint8_t, RECOVERY_CODE_BYTES> bytes);

// The recovery key of a code as typed: white space and "-" anywhere are ignored and letters
// may be of either case. Fails with kind InvalidInput and RECOVERY_CODE_REFUSAL when what is
// left is not 32 symbols of the alphabet; kind Other only when OpenSSL fails.
base::Result<crypto::Ed25519SecretKey> recovery_key_from_code(std::string_view text);

// The ML-DSA-65 pair of the recovery key of a code as typed; refuses as recovery_key_from_code.
base::Result<crypto::MlDsa65KeyPair> recovery_pq_key_from_code(std::string_view text);

// Whether `typed` holds the groups of `code` at `positions` (counted from 0, in that order; one
// past the last group adds nothing), ignoring white space, "-" and the case of letters.
bool recovery_code_matches(std::string_view code, std::span<const std::size_t> positions,
                           std::string_view typed);

// The ML-DSA-65 pair that belongs to a 32-byte Ed25519 secret: the seed is the derivation of
// the secret under DEVICE_PQ_KEY_CONTEXT.
crypto::MlDsa65KeyPair pq_key_pair_of_secret(std::span<const std::uint8_t, 32> secret);

} // namespace quorvel::mesh

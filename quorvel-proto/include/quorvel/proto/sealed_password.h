#pragma once
// Sealing a run-as password to one machine, so that only that machine can read it.
//
// The admin's app seals the password once per machine with the machine's endpoint id (its
// Ed25519 public key); the sealed form travels through the control plane and is stored
// there, and the agent on the machine opens it with its device key:
//
//     ephemeral  = X25519 public key of a one-time secret e
//     shared     = X25519(e, Montgomery form of the machine's Ed25519 key)
//     material   = BLAKE3 derive-key(SEAL_LABEL; shared | ephemeral | machine |
//                                    version as u32 little-endian | account), 44 bytes
//     sealed     = AES-256-GCM(key = material[0..32], nonce = material[32..44], no
//                  associated data; password) followed by the 16-byte tag
//
// The machine, the one-time key, the version and the account all enter the key, so a sealed
// password opens only on its machine, for its account and version, and any change on the way
// makes the tag fail. Every secret in between is wiped after use.

#include "quorvel/proto/device.h"
#include "quorvel/proto/run_as_policy.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::proto {

// The BLAKE3 key-derivation context, shared by the app that seals and the agent that opens.
inline constexpr std::string_view SEAL_LABEL =
    "quorvel 2026-12 run-as password sealed to a machine";
static_assert(SEAL_LABEL.size() == 51);

// The sealer's failures. A failure of the random source reads "no random numbers: " and the
// system's error (the cause under this layer).
inline constexpr std::string_view NO_RANDOM_NUMBERS = "no random numbers";
inline constexpr std::string_view MACHINE_KEY_NOT_A_KEY = "the machine's key is not a key";
inline constexpr std::string_view MACHINE_KEY_NOT_SEALABLE =
    "the machine's key is not one to seal to";
inline constexpr std::string_view NO_SEALING_KEY = "no key";
inline constexpr std::string_view SEALING_FAILED = "sealing failed";

// The opener's failures.
inline constexpr std::string_view SEALED_TO_ANOTHER_MACHINE =
    "the password was sealed to another machine";
inline constexpr std::string_view NOT_SEALED_PROPERLY = "the password was not sealed properly";
inline constexpr std::string_view SEALED_PASSWORD_UNOPENABLE =
    "the password cannot be opened here: it changed on the way or is for another";
inline constexpr std::string_view SEALED_PASSWORD_NOT_TEXT = "the sealed password is no text";

// Seals `password` to `machine` for `account` at password `version`. No I/O besides the
// random source; safe on any thread. Fails with one of the sealer's texts as the message:
// kind InvalidInput for a machine id that is not a point of the curve (MACHINE_KEY_NOT_A_KEY)
// or one of small order (MACHINE_KEY_NOT_SEALABLE); kind Other for the rest. Nothing but the
// error is returned on failure.
base::Result<Sealed> seal_run_as_password(const EndpointId& machine, std::string_view account,
                                          std::uint32_t version, base::ByteView password);

// Opens `sealed` with this machine's device key and gives the password, which the caller
// then holds in the clear and should wipe when done. Fails with one of the opener's texts as
// the message, kind InvalidData (kind Other, with OpenSSL's cause, only when OpenSSL fails in
// itself).
base::Result<std::string> open_sealed_password(const Sealed& sealed,
                                               const crypto::Ed25519SecretKey& device_key);

} // namespace quorvel::proto

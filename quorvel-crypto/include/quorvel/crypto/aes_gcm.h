#pragma once
// AES-256-GCM sealing of one message under a key and nonce the caller owns.
//
// The sealed form is the ciphertext followed by the 16-byte tag. A nonce must never repeat
// under one key; callers that keep a key draw a fresh random nonce per message.

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel::crypto {

inline constexpr std::size_t AES256_KEY_BYTES = 32;
inline constexpr std::size_t GCM_NONCE_BYTES = 12;
inline constexpr std::size_t GCM_TAG_BYTES = 16;

using Aes256Key = std::span<const std::uint8_t, AES256_KEY_BYTES>;
using GcmNonce = std::span<const std::uint8_t, GCM_NONCE_BYTES>;

// `plain` sealed with `associated` bound to it. Fails only when OpenSSL fails in itself or the
// message is too long for one call.
base::Result<base::Bytes> aes256_gcm_seal(Aes256Key key, GcmNonce nonce, base::ByteView associated,
                                          base::ByteView plain);

// The message of a sealed form, into `plain` (resized to fit; its bytes are wiped again when
// the tag does not match). Fails with InvalidData when the sealed form, the key, the nonce or
// the associated data differ from sealing.
base::Result<void> aes256_gcm_open(Aes256Key key, GcmNonce nonce, base::ByteView associated,
                                   base::ByteView sealed, base::Bytes& plain);

} // namespace quorvel::crypto

#pragma once
// AES-256-GCM sealing of one message under a key and nonce the caller owns.
//
// The sealed form is the ciphertext followed by the 16-byte tag. A nonce must never repeat
// under one key; callers that keep a key draw a fresh random nonce per message.

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// The register widths a vector form of AES-256-GCM works in: two blocks to a register with
// AVX2, four with AVX-512.
enum class GcmVectorWidth { Bits256, Bits512 };

// An AES-256-GCM key expanded once for many short messages, sealed and opened with the CPU's
// vector AES rounds and carry-less multiplication (VAES, VPCLMULQDQ). For a 1400-byte packet
// the 256-bit form costs about half of what OpenSSL spends with a context kept across
// packets, much of which goes to setting up each message. `make` gives nothing where the CPU lacks
// those instructions. Messages are packets and records: far below the 64 GiB where GCM's 32-bit
// block counter would wrap.
class VectorAes256Gcm {
public:
  // Whether the CPU runs a form, so that `make(key)` gives one.
  static bool runs_here();
  // The widest form the CPU runs.
  static std::unique_ptr<VectorAes256Gcm> make(Aes256Key key);
  // The form of `width`, or nothing where the CPU lacks its instructions.
  static std::unique_ptr<VectorAes256Gcm> make(Aes256Key key, GcmVectorWidth width);
  ~VectorAes256Gcm();
  VectorAes256Gcm(const VectorAes256Gcm&) = delete;
  VectorAes256Gcm& operator=(const VectorAes256Gcm&) = delete;

  // `plain` sealed into `out`, plain.size() + GCM_TAG_BYTES bytes; `out` may be `plain`.
  void seal(GcmNonce nonce, base::ByteView associated, base::ByteView plain,
            std::uint8_t* out) const;
  // The message of `sealed` (at least GCM_TAG_BYTES long) into `out`, sealed.size() -
  // GCM_TAG_BYTES bytes, which may be the sealed bytes; false, with `out` wiped, when the
  // tag does not match.
  bool open(GcmNonce nonce, base::ByteView associated, base::ByteView sealed,
            std::uint8_t* out) const;

private:
  explicit VectorAes256Gcm(GcmVectorWidth width) : width_(width) {}

  GcmVectorWidth width_;

  alignas(64) std::array<std::uint8_t, 15 * 16> round_keys_{};
  // The powers of GHASH's key, in the vector forms' layout.
  alignas(64) std::array<std::uint8_t, 16 * 52> h_powers_{};
};

// AES-256 of single 16-byte blocks on the CPU's AES rounds, for QUIC's header protection
// masks: one block per packet, where a call through EVP costs several times the rounds
// themselves. `make` gives nothing where VectorAes256Gcm cannot run either.
class Aes256Block {
public:
  static std::unique_ptr<Aes256Block> make(Aes256Key key);
  ~Aes256Block();
  Aes256Block(const Aes256Block&) = delete;
  Aes256Block& operator=(const Aes256Block&) = delete;

  // `in` encrypted into `out`, 16 bytes each; they may be the same.
  void encrypt(const std::uint8_t* in, std::uint8_t* out) const;

private:
  Aes256Block() = default;

  alignas(16) std::array<std::uint8_t, 15 * 16> round_keys_{};
};

} // namespace quorvel::crypto

#pragma once
// Keyed AEADs for many short messages (QUIC packets, TLS records): a key is set up once and
// each message only sets its nonce, and the QUIC header protection masks beside them.
//
// AES-256-GCM runs on the CPU's vector instructions where it has them (VectorAes256Gcm),
// AES-GCM otherwise on the OpenSSL provider's functions called without EVP in between (there,
// each message's nonce would cost a query of the IV length by name and the tag another lookup
// of parameters), and ChaCha20-Poly1305 through EVP.

#include "quorvel/base/bytes.h"

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorvel::crypto {

class VectorAes256Gcm;
class Aes256Block;

namespace detail {
struct ProviderGcm;
} // namespace detail

enum class AeadAlgorithm { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };
enum class AeadDirection { Seal, Open };

inline constexpr std::size_t AEAD_TAG_BYTES = 16;
inline constexpr std::size_t AEAD_NONCE_BYTES = 12;

// A key of one direction, used by one thread at a time: its first message may expand it.
class AeadKey {
public:
  // Nothing when OpenSSL refuses the key (of the wrong size, say).
  static std::unique_ptr<AeadKey> make(AeadAlgorithm algorithm, base::ByteView key,
                                       AeadDirection direction);
  ~AeadKey();
  AeadKey(const AeadKey&) = delete;
  AeadKey& operator=(const AeadKey&) = delete;

  // `plaintext` sealed into `out`: ciphertext and tag, plaintext.size() + AEAD_TAG_BYTES bytes;
  // `out` may alias the plaintext. False when the nonce is not AEAD_NONCE_BYTES long or OpenSSL
  // fails.
  bool seal(base::ByteView nonce, base::ByteView associated, base::ByteView plaintext,
            std::uint8_t* out);
  // The plaintext of `ciphertext` (with its tag) into `out`, ciphertext.size() -
  // AEAD_TAG_BYTES bytes; `out` may alias the ciphertext. False when the tag does not match.
  bool open(base::ByteView nonce, base::ByteView associated, base::ByteView ciphertext,
            std::uint8_t* out);

private:
  AeadKey() = default;

  // The vector form, expanded from `unexpanded_` at the first message when due.
  VectorAes256Gcm* vector();

  // A QUIC connection holds the next generation's keys of both directions from its handshake
  // on, and its path probe keys, though most connections never update keys or probe: a
  // vector form's expanded key (GHASH's powers) is some 1.1 KiB, kept by each of ten thousand
  // idle connections. The key waits here instead until its first message; wiped once
  // expanded.
  std::array<std::uint8_t, 32> unexpanded_{};
  bool expansion_due_ = false;
  std::unique_ptr<VectorAes256Gcm> vector_;
  const detail::ProviderGcm* gcm_ = nullptr;
  void* gcm_ctx_ = nullptr;
  EVP_CIPHER_CTX* evp_ = nullptr;
};

// The header protection key of a QUIC packet key: AES-ECB for the AES-GCM suites, ChaCha20
// for ChaCha20-Poly1305.
class HeaderProtectionKey {
public:
  // Nothing when OpenSSL refuses the key.
  static std::unique_ptr<HeaderProtectionKey> make(AeadAlgorithm algorithm, base::ByteView key);
  ~HeaderProtectionKey();
  HeaderProtectionKey(const HeaderProtectionKey&) = delete;
  HeaderProtectionKey& operator=(const HeaderProtectionKey&) = delete;

  // The 5-byte mask for a 16-byte sample; false when OpenSSL fails.
  bool mask(const std::uint8_t* sample, std::uint8_t* mask);

private:
  HeaderProtectionKey(AeadAlgorithm algorithm, EVP_CIPHER_CTX* ctx);

  AeadAlgorithm algorithm_;
  // AES-256 on the CPU's rounds where it has them; else the EVP context.
  std::unique_ptr<Aes256Block> block_;
  EVP_CIPHER_CTX* ctx_;
};

} // namespace quorvel::crypto

#pragma once
// QUIC packet protection, as the QUIC library asks for it through callbacks, on crypto's keyed
// AEADs and header protection keys.
//
// Each encryption level has a secret; from it come the packet key, IV and header protection
// key ("quic key", "quic iv", "quic hp"), and for 1-RTT the next generation's secret
// ("quic ku"). Initial secrets come from the client's first destination connection id and
// the QUIC v1 salt. The contexts handed to the library are keyed once; each packet only sets
// its nonce.

#include "quorvel/crypto/aead.h"
#include "quorvel/crypto/hkdf.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <ngtcp2/ngtcp2.h>
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace quorvel::transport::detail {

inline constexpr std::uint16_t TLS_AES_128_GCM_SHA256 = 0x1301;
inline constexpr std::uint16_t TLS_AES_256_GCM_SHA384 = 0x1302;
inline constexpr std::uint16_t TLS_CHACHA20_POLY1305_SHA256 = 0x1303;

using crypto::AEAD_NONCE_BYTES;
using crypto::AEAD_TAG_BYTES;
inline constexpr std::size_t MAX_KEY_BYTES = 32;
inline constexpr std::size_t MAX_SECRET_BYTES = 48;

// The algorithms of one TLS 1.3 cipher suite. The digest is fetched once per process and lives
// as long as it.
struct CipherSuite {
  std::uint16_t id = 0;
  crypto::AeadAlgorithm aead = crypto::AeadAlgorithm::Aes128Gcm;
  // The digest for the QUIC library and the transcript hashes, and the same hash for HKDF.
  const EVP_MD* digest = nullptr;
  crypto::HkdfHash hash = crypto::HkdfHash::Sha256;
  std::size_t key_bytes = 0;
  // AEAD limits of RFC 9001, section 6.6: packets per key, forged packets per connection.
  std::uint64_t max_encryption = 0;
  std::uint64_t max_decryption_failure = 0;

  static std::optional<CipherSuite> from_id(std::uint16_t id);
  // The suite whose AEAD the QUIC library holds for a connection's 1-RTT keys.
  static std::optional<CipherSuite> from_aead(const void* native_aead);
  std::size_t secret_bytes() const;
  // What the QUIC library holds as the AEAD (and the header protection cipher): a handle that
  // names `aead`, stable for the process.
  void* native_aead() const;
  ngtcp2_crypto_ctx to_ngtcp2() const;
};

// A header protection key; the QUIC library holds it as its opaque cipher context.
using CipherCtx = std::unique_ptr<crypto::HeaderProtectionKey>;

using Direction = crypto::AeadDirection;

// HKDF-Expand-Label of TLS 1.3. Fails with kind InvalidInput for a label over 249 bytes or
// a context over 255.
base::Result<void> hkdf_expand_label(crypto::HkdfHash hash, base::ByteView secret,
                                     std::string_view label, std::span<std::uint8_t> out,
                                     base::ByteView context = {});

// Key material of one direction of one level; wiped when it goes away.
struct PacketKeys {
  std::array<std::uint8_t, MAX_KEY_BYTES> key{};
  std::array<std::uint8_t, AEAD_NONCE_BYTES> iv{};
  std::array<std::uint8_t, MAX_KEY_BYTES> hp{};
  std::size_t key_bytes = 0;

  PacketKeys() = default;
  PacketKeys(const PacketKeys&) = delete;
  PacketKeys& operator=(const PacketKeys&) = delete;
  ~PacketKeys();

  base::ByteView key_view() const { return {key.data(), key_bytes}; }
  base::ByteView hp_view() const { return {hp.data(), key_bytes}; }
};

base::Result<void> derive_packet_keys(const CipherSuite& suite, base::ByteView secret,
                                      PacketKeys& out);

// The client's and the server's Initial secrets (32 bytes each) for a destination
// connection id.
struct InitialSecrets {
  std::array<std::uint8_t, 32> client{};
  std::array<std::uint8_t, 32> server{};
  ~InitialSecrets();
};
base::Result<void> derive_initial_secrets(base::ByteView client_dcid, InitialSecrets& out);

// A keyed AEAD of one direction; the QUIC library holds it as its opaque AEAD context.
using AeadCtx = std::unique_ptr<crypto::AeadKey>;

AeadCtx make_aead_ctx(const CipherSuite& suite, base::ByteView key, Direction direction);
CipherCtx make_header_protection_ctx(const CipherSuite& suite, base::ByteView key);

// Installs the Initial keys of `dcid` on a connection (as client or server). The client also
// gets the Retry integrity key once: the library refuses it a second time after a Retry.
enum class Side { Client, Server };
enum class RetryKey { Install, Keep };
int install_initial_keys(ngtcp2_conn* conn, const ngtcp2_cid& dcid, Side side, RetryKey retry);

// Derives and installs the packet keys of a TLS traffic secret at the handshake or 1-RTT
// level, in one direction.
enum class KeyLevel { Handshake, Application };
enum class KeyUse { Receive, Send };
int install_traffic_secret(ngtcp2_conn* conn, const CipherSuite& suite, KeyLevel level, KeyUse use,
                           base::ByteView secret);

// A Retry packet (with its integrity tag) into `out`; returns its size or a library error.
ngtcp2_ssize write_retry_packet(std::span<std::uint8_t> out, std::uint32_t version,
                                const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                const ngtcp2_cid& odcid, base::ByteView token);

// The library's decrypt callback: opens a packet's payload into `dest`.
int decrypt_packet(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
                   const ngtcp2_crypto_aead_ctx* ctx, const std::uint8_t* ciphertext,
                   std::size_t ciphertext_len, const std::uint8_t* nonce, std::size_t nonce_len,
                   const std::uint8_t* aad, std::size_t aad_len);

// Fills the packet-protection members of the library's callback table: encrypt, decrypt,
// hp_mask, update_key, delete_crypto_aead_ctx, delete_crypto_cipher_ctx, rand,
// get_path_challenge_data, version_negotiation.
void set_protection_callbacks(ngtcp2_callbacks& callbacks);

} // namespace quorvel::transport::detail

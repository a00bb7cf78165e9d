/*
 * Derives QUIC packet protection keys from secrets and hands them to ngtcp2 as keyed contexts
 * behind opaque handles. A cipher suite picks the hash, the AEAD and the key length; label
 * expansion turns a secret into key, IV and header protection key; from these come the contexts,
 * which the connection takes over once they are installed. From then on ngtcp2 works through the
 * callbacks registered at the end, which cast the handles back to the key objects. Until the
 * handover a context stays in its unique_ptr, so a failure on the way frees it.
 */
#include "handshake/packet_protection.h"

#include "keys/random_block.h"

#include "quorvel/crypto/hkdf.h"
#include "quorvel/crypto/secret.h"

#include <cctype>
#include <cstring>
#include <string>

namespace quorvel::transport::detail {
namespace {

// Fetched once: an implicit fetch on every key derivation costs a lookup per packet key.
struct Algorithms {
  // A failed fetch leaves null here for the rest of the process, and `from_id` then refuses the
  // suites that need the digest.
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
};

const Algorithms& algorithms() {
  // Initialised on the first call, and only once even if several threads make that call together.
  // The digests are not freed, so the pointers copied into suites stay valid.
  static const Algorithms fetched;
  return fetched;
}

// The QUIC library holds an AEAD by an opaque pointer: one of these names each of ours.
constexpr std::array<crypto::AeadAlgorithm, 3> AEAD_HANDLES = {
    crypto::AeadAlgorithm::Aes128Gcm, crypto::AeadAlgorithm::Aes256Gcm,
    crypto::AeadAlgorithm::ChaCha20Poly1305};

// RFC 9001, section 5.2.
constexpr std::array<std::uint8_t, 20> INITIAL_SALT_V1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                                          0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                                          0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

const std::uint8_t* to_bytes(const void* pointer) {
  return static_cast<const std::uint8_t*>(pointer);
}

// The cast is unchecked: an AEAD context given to the library must hold a pointer that came out of
// an `AeadCtx`.
crypto::AeadKey* native(const ngtcp2_crypto_aead_ctx* ctx) {
  return static_cast<crypto::AeadKey*>(ctx->native_handle);
}

int on_encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* ctx,
               const std::uint8_t* plaintext, std::size_t plaintext_len, const std::uint8_t* nonce,
               std::size_t nonce_len, const std::uint8_t* aad, std::size_t aad_len) {
  return native(ctx)->seal({nonce, nonce_len}, {aad, aad_len}, {plaintext, plaintext_len}, dest)
             ? 0
             : NGTCP2_ERR_CALLBACK_FAILURE;
}

int on_hp_mask(std::uint8_t* dest, const ngtcp2_crypto_cipher*, const ngtcp2_crypto_cipher_ctx* ctx,
               const std::uint8_t* sample) {
  return static_cast<crypto::HeaderProtectionKey*>(ctx->native_handle)->mask(sample, dest)
             ? 0
             : NGTCP2_ERR_CALLBACK_FAILURE;
}

void on_delete_aead_ctx(ngtcp2_conn*, ngtcp2_crypto_aead_ctx* ctx, void*) {
  // The unnamed unique_ptr takes the key back and destroys it at the end of this statement;
  // clearing the handle then leaves no dangling pointer behind.
  AeadCtx{native(ctx)};
  ctx->native_handle = nullptr;
}

void on_delete_cipher_ctx(ngtcp2_conn*, ngtcp2_crypto_cipher_ctx* ctx, void*) {
  CipherCtx{static_cast<crypto::HeaderProtectionKey*>(ctx->native_handle)};
  ctx->native_handle = nullptr;
}

// The next 1-RTT key generation (RFC 9001, section 6): new secrets by "quic ku", and from
// them the keys and IVs; the header protection keys stay.
int on_update_key(ngtcp2_conn* conn, std::uint8_t* rx_secret, std::uint8_t* tx_secret,
                  ngtcp2_crypto_aead_ctx* rx_aead_ctx, std::uint8_t* rx_iv,
                  ngtcp2_crypto_aead_ctx* tx_aead_ctx, std::uint8_t* tx_iv,
                  const std::uint8_t* current_rx_secret, const std::uint8_t* current_tx_secret,
                  std::size_t secret_len, void*) {
  // The suite is recovered from the AEAD handle in the connection's crypto context, so this
  // callback needs no user data.
  const ngtcp2_crypto_ctx* crypto = ngtcp2_conn_get_crypto_ctx(conn);
  auto suite =
      crypto == nullptr ? std::nullopt : CipherSuite::from_aead(crypto->aead.native_handle);
  if (!suite) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  PacketKeys rx;
  PacketKeys tx;
  auto derive = [&](const std::uint8_t* current, std::uint8_t* next, std::uint8_t* iv,
                    PacketKeys& keys) {
    // The order matters: key and IV are expanded from `next`, which the first expansion has just
    // written, and `&&` stops the chain before a failed result is used. The new secrets and IVs go
    // straight into the library's buffers; only the keys pass through local storage.
    return hkdf_expand_label(suite->hash, {current, secret_len}, "quic ku", {next, secret_len})
               .has_value() &&
           hkdf_expand_label(suite->hash, {next, secret_len}, "quic key",
                             {keys.key.data(), suite->key_bytes})
               .has_value() &&
           hkdf_expand_label(suite->hash, {next, secret_len}, "quic iv", {iv, AEAD_NONCE_BYTES})
               .has_value();
  };
  if (!derive(current_rx_secret, rx_secret, rx_iv, rx) ||
      !derive(current_tx_secret, tx_secret, tx_iv, tx)) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // `key_view` takes its length from `key_bytes`, so this has to be set before the contexts are
  // made; until then the views are empty.
  rx.key_bytes = tx.key_bytes = suite->key_bytes;
  AeadCtx rx_ctx = make_aead_ctx(*suite, rx.key_view(), Direction::Open);
  AeadCtx tx_ctx = make_aead_ctx(*suite, tx.key_view(), Direction::Seal);
  // Both contexts must exist before either is released. If one is missing, the other is freed on
  // return and the library's handles stay untouched.
  if (!rx_ctx || !tx_ctx) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  rx_aead_ctx->native_handle = rx_ctx.release();
  tx_aead_ctx->native_handle = tx_ctx.release();
  return 0;
}

void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  draw_random({dest, len});
}

int on_path_challenge_data(ngtcp2_conn*, std::uint8_t* data, void*) {
  draw_random({data, NGTCP2_PATH_CHALLENGE_DATALEN});
  return 0;
}

int on_version_negotiation(ngtcp2_conn*, std::uint32_t version, const ngtcp2_cid*, void*) {
  // Only QUIC v1 is offered, so no other version can be chosen.
  return version == NGTCP2_PROTO_VER_V1 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

} // namespace

// Gives nullopt for an unknown id and also when the suite's digest could not be fetched, so a
// suite returned from here has a digest.
std::optional<CipherSuite> CipherSuite::from_id(std::uint16_t id) {
  const Algorithms& a = algorithms();
  CipherSuite suite;
  suite.id = id;
  // AEAD limits of RFC 9001, section 6.6.
  switch (id) {
  case TLS_AES_128_GCM_SHA256:
    suite.aead = crypto::AeadAlgorithm::Aes128Gcm;
    suite.digest = a.sha256;
    suite.hash = crypto::HkdfHash::Sha256;
    suite.key_bytes = 16;
    suite.max_encryption = 1ULL << 23;
    suite.max_decryption_failure = 1ULL << 52;
    break;
  case TLS_AES_256_GCM_SHA384:
    suite.aead = crypto::AeadAlgorithm::Aes256Gcm;
    suite.digest = a.sha384;
    suite.hash = crypto::HkdfHash::Sha384;
    suite.key_bytes = 32;
    suite.max_encryption = 1ULL << 23;
    suite.max_decryption_failure = 1ULL << 52;
    break;
  case TLS_CHACHA20_POLY1305_SHA256:
    suite.aead = crypto::AeadAlgorithm::ChaCha20Poly1305;
    suite.digest = a.sha256;
    suite.hash = crypto::HkdfHash::Sha256;
    suite.key_bytes = 32;
    // QUIC has 2^62 packet numbers, so this suite runs out of numbers before a key reaches its
    // encryption limit. Its limit on forged packets, 2^36, is the tighter one compared with 2^52
    // for AES-GCM.
    suite.max_encryption = 1ULL << 62;
    suite.max_decryption_failure = 1ULL << 36;
    break;
  default:
    return std::nullopt;
  }
  if (suite.digest == nullptr) {
    return std::nullopt;
  }
  return suite;
}

// Compares addresses, not algorithm values, so only a pointer that `native_aead` gave out matches;
// null gives nullopt. The indexes here depend on the order of `AEAD_HANDLES` and must change with
// it.
std::optional<CipherSuite> CipherSuite::from_aead(const void* native_aead) {
  if (native_aead == &AEAD_HANDLES[1]) {
    return from_id(TLS_AES_256_GCM_SHA384);
  }
  if (native_aead == &AEAD_HANDLES[2]) {
    return from_id(TLS_CHACHA20_POLY1305_SHA256);
  }
  if (native_aead == &AEAD_HANDLES[0]) {
    return from_id(TLS_AES_128_GCM_SHA256);
  }
  return std::nullopt;
}

void* CipherSuite::native_aead() const {
  for (const crypto::AeadAlgorithm& handle : AEAD_HANDLES) {
    if (handle == aead) {
      // The address of the table's entry goes out, not that of this suite's own `aead` member,
      // because `from_aead` recognises a handle by its address. The cast only fits ngtcp2's
      // non-const handle type; nothing here writes through it.
      return const_cast<crypto::AeadAlgorithm*>(&handle);
    }
  }
  return nullptr;
}

std::size_t CipherSuite::secret_bytes() const {
  // 32 for the two SHA-256 suites and 48 for the SHA-384 one. Needs a suite that came from
  // `from_id`, since a default-constructed one has no digest.
  return static_cast<std::size_t>(EVP_MD_get_size(digest));
}

ngtcp2_crypto_ctx CipherSuite::to_ngtcp2() const {
  ngtcp2_crypto_ctx ctx{};
  ctx.aead.native_handle = native_aead();
  ctx.aead.max_overhead = AEAD_TAG_BYTES;
  ctx.md.native_handle = const_cast<EVP_MD*>(digest);
  // The header protection key knows its cipher; the handle only names the suite's.
  ctx.hp.native_handle = native_aead();
  ctx.max_encryption = max_encryption;
  ctx.max_decryption_failure = max_decryption_failure;
  return ctx;
}

base::Result<void> hkdf_expand_label(crypto::HkdfHash hash, base::ByteView secret,
                                     std::string_view label, std::span<std::uint8_t> out,
                                     base::ByteView context) {
  // struct { uint16 length; opaque label<7..255> = "tls13 " + label; opaque context<0..255>; }
  constexpr std::string_view PREFIX = "tls13 ";
  // Beyond these bounds a length would not fit its field: one byte each for the prefixed label and
  // the context, two for the output. The prefix takes 6 of the label's 255 bytes, which leaves
  // 249.
  if (PREFIX.size() + label.size() > 255 || context.size() > 255 || out.size() > 0xffff) {
    return base::Error("an HKDF label or context is too long", base::ErrorKind::InvalidInput);
  }
  // Room for the largest input the check lets through: 2 + (1 + 255) + (1 + 255) = 514 bytes.
  std::array<std::uint8_t, 2 + 1 + 255 + 1 + 255> info{};
  std::size_t n = 0;
  // The length goes in big-endian. For "quic key" with a 16-byte key and no context, the bytes are
  // 00 10, then 0e, the 14 characters of "tls13 quic key", and 00: n ends at 18.
  info[n++] = static_cast<std::uint8_t>(out.size() >> 8);
  info[n++] = static_cast<std::uint8_t>(out.size());
  info[n++] = static_cast<std::uint8_t>(PREFIX.size() + label.size());
  std::memcpy(info.data() + n, PREFIX.data(), PREFIX.size());
  n += PREFIX.size();
  std::memcpy(info.data() + n, label.data(), label.size());
  n += label.size();
  info[n++] = static_cast<std::uint8_t>(context.size());
  // The zero length byte above is written even without a context. The copy is skipped then,
  // because an empty view may hold a null pointer, which memcpy must not be given.
  if (!context.empty()) {
    std::memcpy(info.data() + n, context.data(), context.size());
    n += context.size();
  }
  return crypto::hkdf_expand(hash, secret, {info.data(), n}, out);
}

// Runs on each way out of the functions that derive keys, failures included. The arrays are passed
// whole, whatever `key_bytes` says.
PacketKeys::~PacketKeys() {
  crypto::secure_zero(key);
  crypto::secure_zero(iv);
  crypto::secure_zero(hp);
}

InitialSecrets::~InitialSecrets() {
  crypto::secure_zero(client);
  crypto::secure_zero(server);
}

base::Result<void> derive_packet_keys(const CipherSuite& suite, base::ByteView secret,
                                      PacketKeys& out) {
  // Set first, as it sizes both the key and the header protection key: 16 bytes each for AES-128,
  // 32 for the other suites. After a failure `out` may be partly filled and must not be used.
  out.key_bytes = suite.key_bytes;
  if (auto r = hkdf_expand_label(suite.hash, secret, "quic key", {out.key.data(), out.key_bytes});
      !r) {
    return r;
  }
  if (auto r = hkdf_expand_label(suite.hash, secret, "quic iv", out.iv); !r) {
    return r;
  }
  return hkdf_expand_label(suite.hash, secret, "quic hp", {out.hp.data(), out.key_bytes});
}

base::Result<void> derive_initial_secrets(base::ByteView client_dcid, InitialSecrets& out) {
  constexpr crypto::HkdfHash sha256 = crypto::HkdfHash::Sha256;
  std::array<std::uint8_t, 32> initial{};
  auto wipe = [&] {
    crypto::secure_zero(initial);
  };
  // Both sides reach the same secrets without any exchange, since the inputs are the connection id
  // from the wire and a published constant.
  auto r = crypto::hkdf_extract(sha256, client_dcid, INITIAL_SALT_V1, initial);
  if (r) {
    r = hkdf_expand_label(sha256, initial, "client in", out.client);
  }
  if (r) {
    r = hkdf_expand_label(sha256, initial, "server in", out.server);
  }
  // The steps above chain on `r` instead of returning early, so the intermediate secret is wiped
  // after a failure as well.
  wipe();
  return r;
}

AeadCtx make_aead_ctx(const CipherSuite& suite, base::ByteView key, Direction direction) {
  return crypto::AeadKey::make(suite.aead, key, direction);
}

CipherCtx make_header_protection_ctx(const CipherSuite& suite, base::ByteView key) {
  return crypto::HeaderProtectionKey::make(suite.aead, key);
}

int install_initial_keys(ngtcp2_conn* conn, const ngtcp2_cid& dcid, Side side, RetryKey retry) {
  // Initial packets always use AEAD_AES_128_GCM with SHA-256.
  auto suite = CipherSuite::from_id(TLS_AES_128_GCM_SHA256);
  if (!suite) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  ngtcp2_crypto_ctx initial = suite->to_ngtcp2();
  ngtcp2_conn_set_initial_crypto_ctx(conn, &initial);

  InitialSecrets secrets;
  PacketKeys client;
  PacketKeys server;
  // The `||` chain stops at the first failure, so packet keys are not derived from secrets that
  // were never filled in.
  if (!derive_initial_secrets({dcid.data, dcid.datalen}, secrets) ||
      !derive_packet_keys(*suite, secrets.client, client) ||
      !derive_packet_keys(*suite, secrets.server, server)) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Each side opens with the peer's keys and seals with its own: a server receives under "client
  // in" and sends under "server in", a client the other way round.
  const PacketKeys& rx = side == Side::Server ? client : server;
  const PacketKeys& tx = side == Side::Server ? server : client;
  AeadCtx rx_aead = make_aead_ctx(*suite, rx.key_view(), Direction::Open);
  AeadCtx tx_aead = make_aead_ctx(*suite, tx.key_view(), Direction::Seal);
  CipherCtx rx_hp = make_header_protection_ctx(*suite, rx.hp_view());
  CipherCtx tx_hp = make_header_protection_ctx(*suite, tx.hp_view());
  if (!rx_aead || !tx_aead || !rx_hp || !tx_hp) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // The library gets raw pointers while the unique_ptrs still own the keys. Releasing them before
  // the call would leak all four if it failed; keeping them after it succeeded would free keys the
  // connection still uses.
  ngtcp2_crypto_aead_ctx rx_aead_ctx{rx_aead.get()};
  ngtcp2_crypto_aead_ctx tx_aead_ctx{tx_aead.get()};
  ngtcp2_crypto_cipher_ctx rx_hp_ctx{rx_hp.get()};
  ngtcp2_crypto_cipher_ctx tx_hp_ctx{tx_hp.get()};
  int rv =
      ngtcp2_conn_install_initial_key(conn, &rx_aead_ctx, rx.iv.data(), &rx_hp_ctx, &tx_aead_ctx,
                                      tx.iv.data(), &tx_hp_ctx, AEAD_NONCE_BYTES);
  if (rv != 0) {
    return rv;
  }
  // The connection owns them now.
  (void)rx_aead.release();
  (void)tx_aead.release();
  (void)rx_hp.release();
  (void)tx_hp.release();

  if (side == Side::Client && retry == RetryKey::Install) {
    // Sealing is right for the receiving side too: a Retry carries a tag but no encrypted payload,
    // and the client checks it by computing the tag again and comparing.
    AeadCtx retry_ctx = make_aead_ctx(*suite, {to_bytes(NGTCP2_RETRY_KEY_V1), 16}, Direction::Seal);
    if (!retry_ctx) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // The setter below reports no status, so ownership is given up before the call rather than
    // after it.
    ngtcp2_crypto_aead_ctx retry_aead_ctx{retry_ctx.release()};
    ngtcp2_conn_set_retry_aead(conn, &initial.aead, &retry_aead_ctx);
  }
  return 0;
}

int install_traffic_secret(ngtcp2_conn* conn, const CipherSuite& suite, KeyLevel level, KeyUse use,
                           base::ByteView secret) {
  PacketKeys keys;
  if (!derive_packet_keys(suite, secret, keys)) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  Direction direction = use == KeyUse::Send ? Direction::Seal : Direction::Open;
  AeadCtx aead = make_aead_ctx(suite, keys.key_view(), direction);
  CipherCtx hp = make_header_protection_ctx(suite, keys.hp_view());
  if (!aead || !hp) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  ngtcp2_crypto_aead_ctx aead_ctx{aead.get()};
  ngtcp2_crypto_cipher_ctx hp_ctx{hp.get()};
  int rv = 0;
  if (level == KeyLevel::Handshake) {
    rv = use == KeyUse::Send ? ngtcp2_conn_install_tx_handshake_key(conn, &aead_ctx, keys.iv.data(),
                                                                    AEAD_NONCE_BYTES, &hp_ctx)
                             : ngtcp2_conn_install_rx_handshake_key(conn, &aead_ctx, keys.iv.data(),
                                                                    AEAD_NONCE_BYTES, &hp_ctx);
  } else {
    // The 1-RTT calls also take the secret itself: ngtcp2 keeps it and passes it to
    // `on_update_key` as the current secret when the keys are updated. Handshake keys have no
    // update, so their calls go without.
    rv = use == KeyUse::Send
             ? ngtcp2_conn_install_tx_key(conn, secret.data(), secret.size(), &aead_ctx,
                                          keys.iv.data(), AEAD_NONCE_BYTES, &hp_ctx)
             : ngtcp2_conn_install_rx_key(conn, secret.data(), secret.size(), &aead_ctx,
                                          keys.iv.data(), AEAD_NONCE_BYTES, &hp_ctx);
  }
  // After a failure both contexts stay with their unique_ptrs and are freed on return.
  if (rv == 0) {
    (void)aead.release();
    (void)hp.release();
  }
  return rv;
}

ngtcp2_ssize write_retry_packet(std::span<std::uint8_t> out, std::uint32_t version,
                                const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                const ngtcp2_cid& odcid, base::ByteView token) {
  // The Retry integrity tag uses AES-128-GCM whatever suite the handshake settles on later.
  auto suite = CipherSuite::from_id(TLS_AES_128_GCM_SHA256);
  if (!suite) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  AeadCtx ctx = make_aead_ctx(*suite, {to_bytes(NGTCP2_RETRY_KEY_V1), 16}, Direction::Seal);
  if (!ctx) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  ngtcp2_crypto_aead aead{suite->native_aead(), AEAD_TAG_BYTES};
  // Lent for this one call and not released: no connection takes the context over, so it is freed
  // on return.
  ngtcp2_crypto_aead_ctx aead_ctx{ctx.get()};
  return ngtcp2_pkt_write_retry(out.data(), out.size(), version, &dcid, &scid, &odcid, token.data(),
                                token.size(), on_encrypt, &aead, &aead_ctx);
}

int decrypt_packet(std::uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* ctx,
                   const std::uint8_t* ciphertext, std::size_t ciphertext_len,
                   const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* aad,
                   std::size_t aad_len) {
  // A payload that does not open gets its own error code, because ngtcp2 can discard such a packet
  // and go on, while a callback failure ends the processing with an error.
  return native(ctx)->open({nonce, nonce_len}, {aad, aad_len}, {ciphertext, ciphertext_len}, dest)
             ? 0
             : NGTCP2_ERR_DECRYPT;
}

// These callbacks belong together with the contexts made here: the handles point to `AeadKey` and
// `HeaderProtectionKey` objects, so replacing one callback with another implementation would
// misread them. Other members of the table are left as the caller set them.
void set_protection_callbacks(ngtcp2_callbacks& callbacks) {
  callbacks.encrypt = on_encrypt;
  callbacks.decrypt = decrypt_packet;
  callbacks.hp_mask = on_hp_mask;
  callbacks.update_key = on_update_key;
  callbacks.delete_crypto_aead_ctx = on_delete_aead_ctx;
  callbacks.delete_crypto_cipher_ctx = on_delete_cipher_ctx;
  callbacks.rand = on_rand;
  callbacks.get_path_challenge_data = on_path_challenge_data;
  callbacks.version_negotiation = on_version_negotiation;
}

} // namespace quorvel::transport::detail

/*
 * Encrypts secrets with a key read from a folder, using AES-256-GCM, and decrypts them again. The
 * sealed form is the nonce followed by the cipher's output, and both directions must agree on that
 * layout, the key and the label.
 */
#include "quorvel/control/store/machine_secret_seal.h"

#include "quorvel/crypto/aes_gcm.h"
#include "quorvel/crypto/random.h"

#include <array>
#include <utility>

namespace quorvel::control {
namespace {

// Binds each sealed form to what it is, so that one cannot stand in for a secret of another
// kind sealed under the same key.
constexpr std::string_view SEALED_SECRET_LABEL = "quorvel control stored secret v1";

// A view that owns nothing: the key must outlive it.
crypto::Aes256Key key_span(const crypto::SecretBytes<sys::MACHINE_KEY_BYTES>& key) {
  return crypto::Aes256Key(key.data(), crypto::AES256_KEY_BYTES);
}

} // namespace

base::Result<MachineSecretSeal>
MachineSecretSeal::open_key(const std::filesystem::path& key_folder) {
  crypto::SecretBytes<sys::MACHINE_KEY_BYTES> fresh;
  // A random candidate is passed along with the folder, but the key that the object keeps is the
  // one delivered in `key`.
  crypto::random_bytes(fresh.span());
  crypto::SecretBytes<sys::MACHINE_KEY_BYTES> key;
  if (auto read = sys::read_machine_key(key_folder, std::as_const(fresh).span(), key.span());
      !read) {
    return std::move(read.error());
  }
  return MachineSecretSeal(std::move(key));
}

base::Result<base::Bytes> MachineSecretSeal::seal(std::string_view secret) const {
  std::array<std::uint8_t, crypto::GCM_NONCE_BYTES> nonce{};
  // GCM breaks down if a nonce repeats under one key, so every call draws a new one.
  crypto::random_bytes(nonce);
  auto sealed = crypto::aes256_gcm_seal(key_span(key_), nonce, base::as_bytes(SEALED_SECRET_LABEL),
                                        base::as_bytes(secret));
  if (!sealed) {
    return std::move(sealed.error()).context("sealing a secret of the store");
  }
  base::Bytes out(nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

base::Result<std::string> MachineSecretSeal::open(base::ByteView sealed) const {
  // Checked first, since the nonce and the rest are cut out by fixed length.
  if (sealed.size() < crypto::GCM_NONCE_BYTES) {
    return base::Error("the sealed secret is cut short", base::ErrorKind::InvalidData);
  }
  const crypto::GcmNonce nonce(sealed.data(), crypto::GCM_NONCE_BYTES);
  base::Bytes plain;
  if (auto opened =
          crypto::aes256_gcm_open(key_span(key_), nonce, base::as_bytes(SEALED_SECRET_LABEL),
                                  sealed.subspan(crypto::GCM_NONCE_BYTES), plain);
      !opened) {
    return std::move(opened.error()).context("opening a secret of the store");
  }
  std::string secret(plain.begin(), plain.end());
  // Wipes the working copy; the returned string is the caller's to guard.
  crypto::secure_zero(plain);
  return secret;
}

} // namespace quorvel::control

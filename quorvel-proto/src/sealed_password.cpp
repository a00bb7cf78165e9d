#include "quorvel/proto/sealed_password.h"

#include "quorvel/proto/codec.h"

#include "edwards_point.h"

#include "quorvel/crypto/blake3.h"
#include "quorvel/crypto/openssl_error.h"
#include "quorvel/crypto/openssl_ptr.h"
#include "quorvel/crypto/secret.h"
#include "quorvel/crypto/x25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <memory>

namespace quorvel::proto {
namespace {

using CipherCtxPtr =
    std::unique_ptr<EVP_CIPHER_CTX, crypto::OpensslDeleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;

constexpr std::size_t AES_KEY_BYTES = 32;
constexpr std::size_t GCM_NONCE_BYTES = 12;
constexpr std::size_t GCM_TAG_BYTES = 16;
constexpr std::size_t MATERIAL_BYTES = AES_KEY_BYTES + GCM_NONCE_BYTES;

base::Error failure(std::string_view text, base::ErrorKind kind) {
  return base::Error(std::string(text), kind);
}

// The key and nonce of one sealed password; see the header for what goes in.
crypto::SecretBytes<MATERIAL_BYTES>
derive_material(const crypto::SecretBytes<crypto::X25519_SHARED_SECRET_BYTES>& shared,
                const crypto::X25519PublicKey& ephemeral, const EndpointId& machine,
                std::uint32_t version, std::string_view account) {
  auto hasher = crypto::Blake3::derive_key(SEAL_LABEL);
  hasher.update(shared.view());
  hasher.update(ephemeral);
  hasher.update(machine.bytes);
  const std::array<std::uint8_t, 4> version_le = {
      static_cast<std::uint8_t>(version), static_cast<std::uint8_t>(version >> 8),
      static_cast<std::uint8_t>(version >> 16), static_cast<std::uint8_t>(version >> 24)};
  hasher.update(version_le);
  hasher.update(base::as_bytes(account));
  crypto::SecretBytes<MATERIAL_BYTES> material;
  hasher.finalize(material.span());
  return material;
}

base::ByteView key_of(const crypto::SecretBytes<MATERIAL_BYTES>& material) {
  return material.view().first(AES_KEY_BYTES);
}
base::ByteView nonce_of(const crypto::SecretBytes<MATERIAL_BYTES>& material) {
  return material.view().subspan(AES_KEY_BYTES, GCM_NONCE_BYTES);
}

// A GCM context set up for `material`, encrypting or decrypting.
CipherCtxPtr gcm_context(const crypto::SecretBytes<MATERIAL_BYTES>& material, bool encrypt) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, GCM_NONCE_BYTES, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key_of(material).data(),
                        nonce_of(material).data(), -1) != 1) {
    return nullptr;
  }
  return ctx;
}

} // namespace

base::Result<Sealed> seal_run_as_password(const EndpointId& machine, std::string_view account,
                                          std::uint32_t version, base::ByteView password) {
  auto one_time = crypto::X25519SecretKey::generate();
  if (!one_time) {
    return std::move(one_time.error()).context("{}", NO_RANDOM_NUMBERS);
  }
  const auto machine_montgomery = detail::montgomery_of_edwards(machine.bytes);
  if (!machine_montgomery) {
    return failure(MACHINE_KEY_NOT_A_KEY, base::ErrorKind::InvalidInput);
  }
  auto shared = one_time->derive(*machine_montgomery);
  if (!shared) {
    if (shared.error().is(base::ErrorKind::InvalidData)) {
      return failure(MACHINE_KEY_NOT_SEALABLE, base::ErrorKind::InvalidInput);
    }
    return std::move(shared.error()).context("{}", NO_SEALING_KEY);
  }
  const crypto::X25519PublicKey ephemeral = one_time->public_key();
  const auto material = derive_material(*shared, ephemeral, machine, version, account);

  const auto ctx = gcm_context(material, true);
  if (!ctx) {
    return crypto::openssl_error().context("{}", NO_SEALING_KEY);
  }
  if (password.size() > static_cast<std::size_t>(INT_MAX) - GCM_TAG_BYTES) {
    return failure(SEALING_FAILED, base::ErrorKind::InvalidInput);
  }
  Sealed out;
  out.machine = machine;
  out.account = std::string(account);
  out.version = version;
  out.ephemeral = ephemeral;
  out.sealed.resize(password.size() + GCM_TAG_BYTES);
  int written = 0;
  int final_written = 0;
  if (EVP_EncryptUpdate(ctx.get(), out.sealed.data(), &written, password.data(),
                        static_cast<int>(password.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.sealed.data() + written, &final_written) != 1 ||
      static_cast<std::size_t>(written + final_written) != password.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, GCM_TAG_BYTES,
                          out.sealed.data() + password.size()) != 1) {
    return crypto::openssl_error().context("{}", SEALING_FAILED);
  }
  return out;
}

base::Result<std::string> open_sealed_password(const Sealed& sealed,
                                               const crypto::Ed25519SecretKey& device_key) {
  if (sealed.machine.bytes != device_key.public_key().bytes()) {
    return failure(SEALED_TO_ANOTHER_MACHINE, base::ErrorKind::InvalidData);
  }

  // The X25519 secret of an Ed25519 key is the first half of SHA-512 over its seed, clamped
  // (X25519 clamps it again on use, which changes nothing).
  crypto::SecretBytes<32> seed;
  std::size_t seed_length = seed.size();
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_length = 0;
  const bool expanded =
      EVP_PKEY_get_raw_private_key(device_key.native_handle(), seed.data(), &seed_length) == 1 &&
      seed_length == seed.size() &&
      EVP_Digest(seed.data(), seed.size(), digest.data(), &digest_length, EVP_sha512(), nullptr) ==
          1;
  crypto::SecretBytes<32> scalar(std::span<const std::uint8_t, 32>(digest.data(), 32));
  crypto::secure_zero(digest);
  if (!expanded) {
    return crypto::openssl_error().context("reading the device key");
  }
  scalar.data()[0] &= 248;
  scalar.data()[31] &= 127;
  scalar.data()[31] |= 64;
  auto machine_secret = crypto::X25519SecretKey::from_bytes(scalar.view());
  if (!machine_secret) {
    return std::move(machine_secret.error()).context("reading the device key");
  }

  auto shared = machine_secret->derive(sealed.ephemeral);
  if (!shared) {
    if (shared.error().is(base::ErrorKind::InvalidData)) {
      return failure(NOT_SEALED_PROPERLY, base::ErrorKind::InvalidData);
    }
    return std::move(shared.error()).context("opening the sealed password");
  }
  const auto material =
      derive_material(*shared, sealed.ephemeral, sealed.machine, sealed.version, sealed.account);

  // An empty field or one shorter than the tag cannot have come from the sealer.
  if (sealed.sealed.size() < GCM_TAG_BYTES ||
      sealed.sealed.size() > static_cast<std::size_t>(INT_MAX)) {
    return failure(SEALED_PASSWORD_UNOPENABLE, base::ErrorKind::InvalidData);
  }
  const auto ctx = gcm_context(material, false);
  if (!ctx) {
    return crypto::openssl_error().context("opening the sealed password");
  }
  const std::size_t text_length = sealed.sealed.size() - GCM_TAG_BYTES;
  std::string password(text_length, '\0');
  auto* plain = reinterpret_cast<std::uint8_t*>(password.data());
  // OpenSSL reads the expected tag from a non-const buffer but does not change it.
  std::array<std::uint8_t, GCM_TAG_BYTES> tag{};
  std::copy(sealed.sealed.end() - GCM_TAG_BYTES, sealed.sealed.end(), tag.begin());
  int written = 0;
  int final_written = 0;
  const bool opened =
      EVP_DecryptUpdate(ctx.get(), plain, &written, sealed.sealed.data(),
                        static_cast<int>(text_length)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, GCM_TAG_BYTES, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain + written, &final_written) == 1;
  if (!opened) {
    crypto::secure_zero({plain, text_length});
    ERR_clear_error();
    return failure(SEALED_PASSWORD_UNOPENABLE, base::ErrorKind::InvalidData);
  }
  if (!detail::is_valid_utf8(base::as_bytes(password))) {
    crypto::secure_zero({plain, text_length});
    return failure(SEALED_PASSWORD_NOT_TEXT, base::ErrorKind::InvalidData);
  }
  return password;
}

} // namespace quorvel::proto

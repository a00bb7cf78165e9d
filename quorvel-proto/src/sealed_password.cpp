#include "quorvel/proto/sealed_password.h"

#include "quorvel/proto/codec.h"

#include "quorvel/crypto/aes_gcm.h"
#include "quorvel/crypto/blake3.h"
#include "quorvel/crypto/secret.h"
#include "quorvel/crypto/x25519.h"
#include "quorvel/crypto/x25519_of_ed25519.h"

#include "quorvel/base/utf8_text.h"

#include <array>
#include <memory>

namespace quorvel::proto {
namespace {

constexpr std::size_t MATERIAL_BYTES = crypto::AES256_KEY_BYTES + crypto::GCM_NONCE_BYTES;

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
  hasher.update(machine.bytes());
  const std::array<std::uint8_t, 4> version_le = {
      static_cast<std::uint8_t>(version), static_cast<std::uint8_t>(version >> 8),
      static_cast<std::uint8_t>(version >> 16), static_cast<std::uint8_t>(version >> 24)};
  hasher.update(version_le);
  hasher.update(base::as_bytes(account));
  crypto::SecretBytes<MATERIAL_BYTES> material;
  hasher.finalize(material.span());
  return material;
}

crypto::Aes256Key key_of(const crypto::SecretBytes<MATERIAL_BYTES>& material) {
  return crypto::Aes256Key(material.data(), crypto::AES256_KEY_BYTES);
}
crypto::GcmNonce nonce_of(const crypto::SecretBytes<MATERIAL_BYTES>& material) {
  return crypto::GcmNonce(material.data() + crypto::AES256_KEY_BYTES, crypto::GCM_NONCE_BYTES);
}

} // namespace

base::Result<Sealed> seal_run_as_password(const EndpointId& machine, std::string_view account,
                                          std::uint32_t version, base::ByteView password) {
  auto one_time = crypto::X25519SecretKey::generate();
  if (!one_time) {
    return std::move(one_time.error()).context("{}", NO_RANDOM_NUMBERS);
  }
  const auto machine_montgomery = crypto::x25519_public_of_ed25519(machine.bytes());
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

  auto sealed = crypto::aes256_gcm_seal(key_of(material), nonce_of(material), {}, password);
  if (!sealed) {
    if (sealed.error().is(base::ErrorKind::InvalidInput)) {
      return failure(SEALING_FAILED, base::ErrorKind::InvalidInput);
    }
    return std::move(sealed.error()).context("{}", SEALING_FAILED);
  }
  Sealed out;
  out.machine = machine;
  out.account = std::string(account);
  out.version = version;
  out.ephemeral = ephemeral;
  out.sealed = std::move(*sealed);
  return out;
}

base::Result<std::string> open_sealed_password(const Sealed& sealed,
                                               const crypto::Ed25519SecretKey& device_key) {
  if (sealed.machine.bytes() != device_key.public_key().bytes()) {
    return failure(SEALED_TO_ANOTHER_MACHINE, base::ErrorKind::InvalidData);
  }

  auto machine_secret = crypto::x25519_secret_of_ed25519(device_key);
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

  base::Bytes plain;
  auto opened =
      crypto::aes256_gcm_open(key_of(material), nonce_of(material), {}, sealed.sealed, plain);
  if (!opened) {
    if (opened.error().is(base::ErrorKind::InvalidData)) {
      return failure(SEALED_PASSWORD_UNOPENABLE, base::ErrorKind::InvalidData);
    }
    return std::move(opened.error()).context("opening the sealed password");
  }
  std::string password(plain.begin(), plain.end());
  crypto::secure_zero(plain);
  if (!base::is_valid_utf8(password)) {
    crypto::secure_zero({reinterpret_cast<std::uint8_t*>(password.data()), password.size()});
    return failure(SEALED_PASSWORD_NOT_TEXT, base::ErrorKind::InvalidData);
  }
  return password;
}

} // namespace quorvel::proto

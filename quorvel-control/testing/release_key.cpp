/*
 * Produces signed release fixtures: one fixed Ed25519 key signs whatever release is described, and
 * installer contents follow from a seed and a size, so a test can rebuild the same bytes.
 */
#include "quorvel/control/testing/release_key.h"

#include "quorvel/proto/release_signature.h"

#include "quorvel/base/hex.h"

#include <stdexcept>
#include <string>

namespace quorvel::control::testing {

const crypto::Ed25519SecretKey& test_release_key() {
  static const crypto::Ed25519SecretKey key =
      crypto::Ed25519SecretKey::from_bytes(base::from_hex(TEST_RELEASE_SECRET).value()).value();
  return key;
}

base::Bytes installer_bytes(std::uint8_t seed, std::size_t size) {
  base::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    // The i >> 8 term sets 256-byte blocks apart, since i * 7 alone repeats modulo 256: with seed
    // 1, byte 0 is 1 and byte 256 is 2.
    bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  }
  return bytes;
}

proto::SignedRelease signed_test_release(std::string_view target, std::uint64_t build,
                                         base::ByteView installer, std::string_view version) {
  // Size and hash are taken from the same view, so they agree.
  proto::Release release{std::string(target), std::string(version), build, installer.size(),
                         crypto::sha256(installer)};
  return proto::sign_release(test_release_key(), std::move(release)).value();
}

proto::SignedRelease stable_signed(const proto::Release& release) {
  return proto::SignedRelease{release, proto::sign_channel_release(test_release_key(), release,
                                                                   proto::UpdateChannel::Stable)
                                           .value()};
}

} // namespace quorvel::control::testing

/*
 * Checks that a device's binding ties its derived post-quantum key to its id with an Ed25519 and
 * an ML-DSA-65 signature over one message.
 */
#include "quorvel/mesh/pq/own_binding.h"

#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/rules/rules_signing.h"

#include "quorvel/crypto/ed25519.h"
#include "quorvel/crypto/ml_dsa.h"

#include <gtest/gtest.h>

namespace quorvel::mesh {
namespace {

TEST(OwnBinding, BindsTheDerivedKeyToTheDeviceWithBothSignatures) {
  const DeviceKey key = *DeviceKey::generate();
  const proto::Binding binding = make_own_binding(key);
  EXPECT_EQ(binding.device, key.id());
  const auto& derived = derive_device_pq_key(key)->public_key();
  EXPECT_EQ(binding.key, base::Bytes(derived.begin(), derived.end()));
  EXPECT_EQ(binding.ed.size(), crypto::ED25519_SIGNATURE_BYTES);
  EXPECT_EQ(binding.pq.size(), crypto::ML_DSA_65_SIGNATURE_BYTES);
  EXPECT_TRUE(verify_binding(binding));

  // Both signatures cover the device id and the key: neither carries over to another device.
  const DeviceKey other = *DeviceKey::generate();
  proto::Binding moved = binding;
  moved.device = other.id();
  EXPECT_FALSE(verify_binding(moved));
  proto::Binding other_key = binding;
  // A genuine key of another device, under signatures that were made for this one.
  other_key.key = make_own_binding(other).key;
  EXPECT_FALSE(verify_binding(other_key));
}

TEST(OwnBinding, TheSignedMessageIsPrefixIdAndKey) {
  const DeviceKey key = *DeviceKey::generate();
  const proto::Binding binding = make_own_binding(key);
  const base::Bytes message = binding_message(binding.device, binding.key);
  // 24 bytes of prefix, the last of them the zero at index 23, then 32 bytes of device id and 1952
  // bytes of key: 24 + 32 + 1952 = 2008.
  ASSERT_EQ(message.size(), 2008u);
  EXPECT_EQ(message[23], 0);
  // The device id is itself the Ed25519 public key, so the binding can be checked without any
  // other key.
  const auto ed = crypto::Ed25519PublicKey::from_bytes(key.id().bytes());
  ASSERT_TRUE(ed);
  EXPECT_TRUE(ed->verify(message, binding.ed));
  EXPECT_TRUE(crypto::ml_dsa_65_verify(binding.key, message, {}, binding.pq));
}

} // namespace
} // namespace quorvel::mesh

/*
 * Checks signatures on rules versions and on device key bindings by making valid ones with real
 * keys and then altering one part at a time. Headers get an Ed25519 signature and then a
 * post-quantum seal over the signed result, so the signing step has to come first. Bindings carry
 * both kinds of signature over one shared message. The key pairs are made once and shared by the
 * tests, which change copies of the signed values and leave the keys alone.
 */
#include "quorvel/mesh/rules/rules_signing.h"

#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "../rules_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using testing::DeviceKeys;
using testing::expect_refusal;

// Keys are built on the first call and kept for the whole run, so the returned references stay
// valid. Seeds start at 1: signer(2) reads all[1], while 0 would wrap around and index far past
// the end.
const DeviceKeys& signer(std::uint32_t seed) {
  static const std::vector<DeviceKeys> all = [] {
    std::vector<DeviceKeys> made;
    for (std::uint32_t s = 1; s <= 2; ++s) {
      made.push_back(testing::device_keys(s));
    }
    return made;
  }();
  return all[seed - 1];
}

proto::Header first_header(const DeviceKeys& signer) {
  proto::Header header;
  header.number = 1;
  header.document = testing::bytes_of(0x0d);
  header.signers = {signer.id()};
  header.time_ms = 1'700'000'000'000;
  return header;
}

// Both signatures cover the same message, built from the device id and its post-quantum public
// key, so a change to either field invalidates both halves.
proto::Binding binding_of(const DeviceKeys& keys) {
  const base::Bytes message = binding_message(keys.id(), keys.pq.public_key);
  const auto ed = keys.ed.sign(message);
  const auto pq = crypto::ml_dsa_65_sign(keys.pq.secret_key.view(), message, {});
  EXPECT_TRUE(ed && pq);
  return {keys.id(), base::Bytes(keys.pq.public_key.begin(), keys.pq.public_key.end()),
          base::Bytes(ed->begin(), ed->end()), base::Bytes(pq->begin(), pq->end())};
}

TEST(RulesSigning, ASignedAndSealedVersionPassesTheChecksOfEveryDevice) {
  const DeviceKeys& a = signer(1);
  const proto::Signers signers{{{a.id(), a.pq_digest()}}, std::nullopt};
  const proto::SignedHeader version = sign_rules_header(a.ed, first_header(a));
  EXPECT_EQ(version.header, first_header(a));
  EXPECT_EQ(version.by, a.id());
  const proto::Seal seal = seal_rules_header(a.pq, version, signers);
  EXPECT_EQ(seal.number, 1u);
  EXPECT_EQ(seal.signers, signers);
  EXPECT_EQ(seal.key, base::Bytes(a.pq.public_key.begin(), a.pq.public_key.end()));
  EXPECT_EQ(seal.sig.size(), crypto::ML_DSA_65_SIGNATURE_BYTES);

  // With a seal passed in, the successful result is the set of signers that the seal names.
  auto checked = verify_rules_header_signature(version, &seal);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(*checked, signers);
  EXPECT_TRUE(verify_seal(version, seal, a.pq_digest()));

  // A seal binds the signers it names, and a signature the header it was made for.
  proto::Seal other_signers = seal;
  // No expected key digest is passed below, so the refusal has to come from the signature, which
  // was made without a recovery entry.
  other_signers.signers.recovery = testing::bytes_of(1);
  expect_refusal(verify_seal(version, other_signers, std::nullopt),
                 "version 1 of the rules has a wrong post-quantum signature");
  proto::SignedHeader later = version;
  later.header.time_ms += 1;
  expect_refusal(verify_rules_header_signature(later, nullptr),
                 "version 1 of the rules has a wrong signature");
}

TEST(RulesSigning, ABindingHoldsOnlyWithBothSignaturesOverItsOwnDeviceAndKey) {
  const DeviceKeys& a = signer(1);
  const DeviceKeys& b = signer(2);
  struct Case {
    std::string name;
    std::function<void(proto::Binding&)> change;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"as made", [](proto::Binding&) {}, true},
      {"post-quantum half made for another device",
       [&](proto::Binding& binding) {
         // A genuine signature by the right key, but its message names b instead of a.
         const auto pq = crypto::ml_dsa_65_sign(a.pq.secret_key.view(),
                                                binding_message(b.id(), a.pq.public_key), {});
         binding.pq.assign(pq->begin(), pq->end());
       },
       false},
      {"Ed25519 half by another device",
       [&](proto::Binding& binding) {
         const auto ed = b.ed.sign(binding_message(a.id(), a.pq.public_key));
         binding.ed.assign(ed->begin(), ed->end());
       },
       false},
      {"another device's key",
       [&](proto::Binding& binding) {
         // The signatures stay as they were, over a's key, so they no longer match the message
         // rebuilt with b's.
         binding.key.assign(b.pq.public_key.begin(), b.pq.public_key.end());
       },
       false},
      {"a key of 1951 bytes", [](proto::Binding& binding) { binding.key.pop_back(); }, false},
      {"an Ed25519 signature of 63 bytes", [](proto::Binding& binding) { binding.ed.pop_back(); },
       false},
      {"a post-quantum signature with a byte more",
       [](proto::Binding& binding) { binding.pq.push_back(0); }, false},
      {"a device id that is no key",
       [](proto::Binding& binding) { binding.device = testing::id_of(0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh valid binding, so changes never add up.
    proto::Binding binding = binding_of(a);
    c.change(binding);
    EXPECT_EQ(verify_binding(binding), c.holds);
  }
}

} // namespace
} // namespace quorvel::mesh

#include "quorvel/proto/release_signature.h"

#include "quorvel/crypto/ed25519.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::proto {
namespace {

Release release_of(std::string target = "linux-x86_64", std::string version = "0.5.0-beta",
                   std::uint64_t build = 7, std::uint64_t size = 1000) {
  Release release{std::move(target), std::move(version), build, size, {}};
  release.sha256.fill(0x5a);
  return release;
}

TEST(ReleaseSignature, WellFormedReleasesKeepToTheirLimits) {
  struct Case {
    std::string_view name;
    Release release;
    bool well_formed;
  };
  const Case cases[] = {
      {"the largest installer", release_of("macos", "1.0", 1, MAX_RELEASE_SIZE), true},
      {"a byte more", release_of("macos", "1.0", 1, MAX_RELEASE_SIZE + 1), false},
      {"an empty installer", release_of("macos", "1.0", 1, 0), false},
      {"build 0", release_of("macos", "1.0", 0), false},
      {"a version of 32 characters", release_of("macos", std::string(32, 'V')), true},
      {"a version of 33 characters", release_of("macos", std::string(33, 'V')), false},
      {"a version with _", release_of("macos", "1_0"), false},
      {"no version", release_of("macos", ""), false},
      {"a target of 32 characters", release_of(std::string(32, 'a')), true},
      {"a target of 33 characters", release_of(std::string(33, 'a')), false},
      {"a target with a capital", release_of("Macos"), false},
      {"a target with a dot", release_of("mac.os"), false},
      {"no target", release_of(""), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(release_is_well_formed(c.release), c.well_formed) << c.name;
  }
}

TEST(ReleaseSignature, SignedBytesStartWithTheirSeparatorsAndCoverEveryField) {
  const Release release = release_of("ab", "1.2", 3, 4);
  const base::Bytes bytes = release_signing_bytes(release);
  ASSERT_EQ(bytes.size(), 18u + 8 + 2 + 8 + 3 + 8 + 8 + 32);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 17), "quorvel release 1");
  EXPECT_EQ(bytes[17], 0);
  // The target's length, little-endian in 8 bytes.
  EXPECT_EQ(bytes[18], 2);
  EXPECT_EQ(bytes[25], 0);
  const base::Bytes stable = channel_signing_bytes(release, UpdateChannel::Stable);
  EXPECT_EQ(std::string(stable.begin(), stable.begin() + 25), "quorvel release channel 1");
  EXPECT_EQ(stable[25], 0);
  EXPECT_EQ(stable[26], 6);
  EXPECT_EQ(std::string(stable.begin() + 34, stable.begin() + 40), "stable");
  EXPECT_EQ(base::Bytes(stable.begin() + 40, stable.end()), bytes);
  // Each field changes what is signed.
  Release other = release;
  other.sha256[31] ^= 1;
  EXPECT_NE(release_signing_bytes(other), bytes);
  other = release;
  other.size += 1;
  EXPECT_NE(release_signing_bytes(other), bytes);
}

TEST(ReleaseSignature, ChannelRecordsNeedTheSignatureOfTheirChannel) {
  const auto key = crypto::Ed25519SecretKey::generate().value();
  const auto stranger = crypto::Ed25519SecretKey::generate().value();
  const SignedRelease signed_release = sign_release(key, release_of()).value();
  const auto stable_sig =
      sign_channel_release(key, signed_release.release, UpdateChannel::Stable).value();
  const auto dev_sig =
      sign_channel_release(key, signed_release.release, UpdateChannel::Dev).value();

  struct Case {
    std::string_view name;
    ChannelRelease record;
    bool valid;
  };
  const Case cases[] = {
      {"dev without a channel signature", {UpdateChannel::Dev, signed_release, {}}, true},
      {"dev with its own signature", {UpdateChannel::Dev, signed_release, dev_sig}, true},
      {"dev with the stable signature", {UpdateChannel::Dev, signed_release, stable_sig}, false},
      {"stable with its signature", {UpdateChannel::Stable, signed_release, stable_sig}, true},
      {"stable without one", {UpdateChannel::Stable, signed_release, {}}, false},
      {"stable with the dev signature", {UpdateChannel::Stable, signed_release, dev_sig}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verify_channel_release(key.public_key(), c.record), c.valid) << c.name;
  }
  EXPECT_TRUE(verify_signed_release(key.public_key(), signed_release));
  EXPECT_FALSE(verify_signed_release(stranger.public_key(), signed_release));
  EXPECT_TRUE(verify_stable_signature(key.public_key(), signed_release.release, stable_sig));
  EXPECT_FALSE(verify_stable_signature(key.public_key(), signed_release.release, dev_sig));
  // The release signature is not a stable signature.
  EXPECT_FALSE(
      verify_stable_signature(key.public_key(), signed_release.release, signed_release.sig));

  // No signature saves a release that is not well formed.
  Release empty = release_of();
  empty.size = 0;
  EXPECT_FALSE(verify_signed_release(key.public_key(), sign_release(key, empty).value()));
  SignedRelease short_sig = signed_release;
  short_sig.sig.pop_back();
  EXPECT_FALSE(verify_signed_release(key.public_key(), short_sig));
}

} // namespace
} // namespace quorvel::proto

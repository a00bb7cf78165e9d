#include "quorvel/crypto/x25519_of_ed25519.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/testing/hex_bytes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::crypto {
namespace {

using base::testing::hex_bytes;

// The Ed25519 key of the first test vector of RFC 8032, and the X25519 public key of its
// seed's SHA-512 half, clamped.
constexpr std::string_view RFC8032_SEED =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view RFC8032_PUBLIC =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view RFC8032_X25519_PUBLIC =
    "d85e07ec22b0ad881537c2f44d662d1a143cf830c57aca4305d85c7a90f6b62e";

TEST(X25519PublicOfEd25519, GivesTheMontgomeryFormOfThePoint) {
  struct Case {
    std::string name;
    std::string point;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"the RFC 8032 key", std::string(RFC8032_PUBLIC), std::string(RFC8032_X25519_PUBLIC)},
      {"y = 0 maps to u = 1", std::string(64, '0'), "01" + std::string(62, '0')},
      {"the neutral point maps to u = 0", "01" + std::string(62, '0'), std::string(64, '0')},
      {"the sign of x does not change u", std::string(62, '0') + "80", "01" + std::string(62, '0')},
      {"y = 2, which is on no point", "02" + std::string(62, '0'), std::nullopt},
      {"y above the field prime", std::string(62, 'f') + "7f", std::nullopt},
      {"x = 0 written as negative", "01" + std::string(60, '0') + "80", std::nullopt},
      {"one byte", "00", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto converted = x25519_public_of_ed25519(hex_bytes(c.point));
    ASSERT_EQ(converted.has_value(), c.want.has_value());
    if (converted) {
      EXPECT_EQ(base::to_hex(*converted), *c.want);
    }
  }
}

TEST(X25519SecretOfEd25519, PairsWithTheConvertedPublicKey) {
  auto known = Ed25519SecretKey::from_bytes(hex_bytes(RFC8032_SEED));
  ASSERT_TRUE(known) << known.error().chain_text();
  auto known_secret = x25519_secret_of_ed25519(*known);
  ASSERT_TRUE(known_secret) << known_secret.error().chain_text();
  EXPECT_EQ(base::to_hex(known_secret->public_key()), RFC8032_X25519_PUBLIC);

  // Any key: the secret's public half is the converted public key, so the two sides of a key
  // agreement with it meet.
  auto fresh = Ed25519SecretKey::generate();
  ASSERT_TRUE(fresh);
  auto fresh_secret = x25519_secret_of_ed25519(*fresh);
  ASSERT_TRUE(fresh_secret);
  EXPECT_EQ(x25519_public_of_ed25519(fresh->public_key().bytes()), fresh_secret->public_key());

  // Two identity keys agree on one secret: each side's converted secret with the other's
  // converted public key.
  for (int i = 0; i < 8; ++i) {
    auto a = Ed25519SecretKey::generate();
    auto b = Ed25519SecretKey::generate();
    ASSERT_TRUE(a && b);
    auto a_secret = x25519_secret_of_ed25519(*a);
    auto b_secret = x25519_secret_of_ed25519(*b);
    auto a_public = x25519_public_of_ed25519(a->public_key().bytes());
    auto b_public = x25519_public_of_ed25519(b->public_key().bytes());
    ASSERT_TRUE(a_secret && b_secret && a_public && b_public);
    auto at_a = a_secret->derive(*b_public);
    auto at_b = b_secret->derive(*a_public);
    ASSERT_TRUE(at_a && at_b);
    EXPECT_EQ(*at_a, *at_b);
  }
}

} // namespace
} // namespace quorvel::crypto

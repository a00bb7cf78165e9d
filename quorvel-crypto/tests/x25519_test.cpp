/*
 * Checks X25519 key agreement from both ends: a published key pair must give the known public keys
 * and shared secret, and freshly generated pairs must agree with each other. Hex constants are
 * decoded, passed through from_bytes and derive, and the results are compared as hex again. Bad
 * input must come back as an error, with InvalidData for a peer's share and InvalidInput for a
 * secret of the wrong length. The tests share constants but no keys, so they can run in any order.
 */
#include "quorvel/crypto/x25519.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/testing/hex_bytes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorvel::crypto {
namespace {

using base::testing::hex_bytes;

// The Diffie-Hellman example of the X25519 definition (RFC 7748, section 6.1).
constexpr const char* ALICE_SECRET =
    "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr const char* ALICE_PUBLIC =
    "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr const char* BOB_SECRET =
    "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr const char* BOB_PUBLIC =
    "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr const char* SHARED = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

TEST(X25519, BothSidesOfTheKnownExampleDeriveItsSecret) {
  base::Result<X25519SecretKey> alice = X25519SecretKey::from_bytes(hex_bytes(ALICE_SECRET));
  ASSERT_TRUE(alice) << alice.error().chain_text();
  base::Result<X25519SecretKey> bob = X25519SecretKey::from_bytes(hex_bytes(BOB_SECRET));
  ASSERT_TRUE(bob) << bob.error().chain_text();
  EXPECT_EQ(base::to_hex(alice->public_key()), ALICE_PUBLIC);
  EXPECT_EQ(base::to_hex(bob->public_key()), BOB_PUBLIC);

  base::Result<SecretBytes<32>> at_alice = alice->derive(bob->public_key());
  ASSERT_TRUE(at_alice) << at_alice.error().chain_text();
  base::Result<SecretBytes<32>> at_bob = bob->derive(alice->public_key());
  ASSERT_TRUE(at_bob) << at_bob.error().chain_text();
  EXPECT_EQ(base::to_hex(at_alice->view()), SHARED);
  EXPECT_EQ(base::to_hex(at_bob->view()), SHARED);
}

TEST(X25519, GeneratedKeysAgreeAndDiffer) {
  base::Result<X25519SecretKey> a = X25519SecretKey::generate();
  ASSERT_TRUE(a) << a.error().chain_text();
  base::Result<X25519SecretKey> b = X25519SecretKey::generate();
  ASSERT_TRUE(b) << b.error().chain_text();
  // Without this check, a generator that returned one fixed key would still pass the agreement
  // below.
  EXPECT_NE(a->public_key(), b->public_key());
  base::Result<SecretBytes<32>> ab = a->derive(b->public_key());
  base::Result<SecretBytes<32>> ba = b->derive(a->public_key());
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
}

TEST(X25519, RefusesSharesOfSmallOrderAndWrongLength) {
  struct Case {
    const char* name;
    const char* share;
  };
  // The first seven shares lead to an all-zero secret whatever key is used. The prime p is 2^255 -
  // 19, whose little-endian form starts with ed (256 - 19 = 237), so ec is p - 1 and ee is p + 1;
  // the last two reduce to 0 and 1. The 31- and 33-byte shares are Alice's public key with its
  // last byte cut off or a zero added, so only the length is wrong.
  const Case cases[] = {
      {"u = 0", "0000000000000000000000000000000000000000000000000000000000000000"},
      {"u = 1", "0100000000000000000000000000000000000000000000000000000000000000"},
      {"order 8 (a)", "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"},
      {"order 8 (b)", "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"},
      {"u = p - 1", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"u = p, another zero", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"u = p + 1, another one",
       "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"31 bytes", "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e"},
      {"33 bytes", "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a00"},
  };
  // A random key will do: clamping makes each X25519 scalar a multiple of 8, which cancels every
  // small-order point.
  base::Result<X25519SecretKey> key = X25519SecretKey::generate();
  ASSERT_TRUE(key) << key.error().chain_text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<SecretBytes<32>> secret = key->derive(hex_bytes(c.share));
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().kind(), base::ErrorKind::InvalidData);
  }
}

TEST(X25519SecretKey, RefusesSecretsOfTheWrongLength) {
  // Empty input, and one byte either side of the required 32.
  for (std::size_t length : {0, 31, 33}) {
    SCOPED_TRACE(length);
    base::Result<X25519SecretKey> key = X25519SecretKey::from_bytes(base::Bytes(length, 7));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind(), base::ErrorKind::InvalidInput);
  }
}

TEST(X25519SecretKey, FormatsAsShortPublicIdNeverTheSecret) {
  base::Result<X25519SecretKey> alice = X25519SecretKey::from_bytes(hex_bytes(ALICE_SECRET));
  ASSERT_TRUE(alice) << alice.error().chain_text();
  std::string text = fmt::format("{}", *alice);
  // Sixteen hex digits are the first 8 bytes of the public key, here 8520f0098930a754.
  EXPECT_EQ(text, std::string_view(ALICE_PUBLIC).substr(0, 16));
  // Looking for just the first 8 digits of the secret also catches a partial leak.
  EXPECT_EQ(text.find(std::string_view(ALICE_SECRET).substr(0, 8)), std::string::npos);
}

} // namespace
} // namespace quorvel::crypto

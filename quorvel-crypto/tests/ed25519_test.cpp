/*
 * Checks Ed25519 signing, verification and key import against published vectors, crafted bad
 * encodings and altered signatures. One table of refused public keys drives two tests: the first
 * imports the entries and looks at the reason for the refusal, the second recomputes the
 * small-order ones with OpenSSL big numbers and confirms them through X25519. Keys and signatures
 * in the tables are hex text, decoded by hex_bytes as they are used. The remaining tests use fresh
 * key pairs or fixed lengths, so they do not depend on particular key values.
 */
#include "quorvel/crypto/ed25519.h"

#include "quorvel/crypto/x25519.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/testing/hex_bytes.h"

#include <openssl/bn.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorvel::crypto {
namespace {

using base::testing::hex_bytes;

// All fields but the name are hex, so an empty string in `message` stands for zero bytes. A secret
// is 32 bytes and a signature 64, that is 128 digits.
struct Ed25519Answer {
  const char* name;
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};

// The first two vectors of the Ed25519 definition (RFC 8032, section 7.1).
constexpr Ed25519Answer KNOWN_ANSWERS[] = {
    {"empty message", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"one byte", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Ed25519, MatchesKnownAnswers) {
  for (const Ed25519Answer& vector : KNOWN_ANSWERS) {
    SCOPED_TRACE(vector.name);
    base::Result<Ed25519SecretKey> key = Ed25519SecretKey::from_bytes(hex_bytes(vector.secret));
    ASSERT_TRUE(key) << key.error().chain_text();
    EXPECT_EQ(base::to_hex(key->public_key().bytes()), vector.public_key);

    // Ed25519 derives its nonce from the key and the message instead of drawing it at random, so
    // signing is repeatable and the whole signature can be compared.
    base::Result<Ed25519Signature> signature = key->sign(hex_bytes(vector.message));
    ASSERT_TRUE(signature) << signature.error().chain_text();
    EXPECT_EQ(base::to_hex(*signature), vector.signature);

    // Verification uses a key imported from the recorded bytes, not the one derived above, so it
    // is checked independently of the signing side.
    base::Result<Ed25519PublicKey> public_key =
        Ed25519PublicKey::from_bytes(hex_bytes(vector.public_key));
    ASSERT_TRUE(public_key) << public_key.error().chain_text();
    EXPECT_TRUE(public_key->verify(hex_bytes(vector.message), hex_bytes(vector.signature)));
  }
}

// The name and the reason are more than labels: the X25519 cross-check selects rows by the exact
// texts "small order" and "neutral point", so rewording them changes which rows it covers.
struct ImportCase {
  const char* name;
  const char* key;
  base::ErrorKind kind;
  // A piece of the refusal that tells which check fired.
  const char* reason;
};

// 2^255 - 19 + y, written for a few small y, is the non-canonical encoding of the point with
// that y; y = 3 is on the curve and of large order, so only the canonical check can refuse it.
constexpr ImportCase IMPORT_REFUSALS[] = {
    {"31 bytes", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f70751",
     base::ErrorKind::InvalidData, "32 bytes"},
    {"33 bytes", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a00",
     base::ErrorKind::InvalidData, "32 bytes"},
    {"neutral point", "0100000000000000000000000000000000000000000000000000000000000000",
     base::ErrorKind::InvalidData, "small order"},
    {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
     base::ErrorKind::InvalidData, "small order"},
    {"order 4", "0000000000000000000000000000000000000000000000000000000000000000",
     base::ErrorKind::InvalidData, "small order"},
    {"order 4, negative x", "0000000000000000000000000000000000000000000000000000000000000080",
     base::ErrorKind::InvalidData, "small order"},
    {"order 8 (a)", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
     base::ErrorKind::InvalidData, "small order"},
    {"order 8 (a), negative x", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
     base::ErrorKind::InvalidData, "small order"},
    {"order 8 (b)", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
     base::ErrorKind::InvalidData, "small order"},
    {"order 8 (b), negative x", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
     base::ErrorKind::InvalidData, "small order"},
    {"y = p (zero)", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
     base::ErrorKind::InvalidData, "canonical"},
    {"y = p + 1 (the neutral point)",
     "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
     base::ErrorKind::InvalidData, "canonical"},
    {"y = p + 3, a point of large order",
     "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
     base::ErrorKind::InvalidData, "canonical"},
    {"y = 2^255 - 1 with the sign bit",
     "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     base::ErrorKind::InvalidData, "canonical"},
    {"neutral point with negative zero x",
     "0100000000000000000000000000000000000000000000000000000000000080",
     base::ErrorKind::InvalidData, "negative zero"},
    {"order 2 with negative zero x",
     "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     base::ErrorKind::InvalidData, "negative zero"},
    {"y = 2, off the curve", "0200000000000000000000000000000000000000000000000000000000000000",
     base::ErrorKind::InvalidData, "not a point on the curve"},
    {"y = 2 with the sign bit", "0200000000000000000000000000000000000000000000000000000000000080",
     base::ErrorKind::InvalidData, "not a point on the curve"},
};

TEST(Ed25519PublicKey, RefusesBadLengthsNonCanonicalAndSmallOrderPoints) {
  for (const ImportCase& refusal : IMPORT_REFUSALS) {
    SCOPED_TRACE(refusal.name);
    base::Result<Ed25519PublicKey> key = Ed25519PublicKey::from_bytes(hex_bytes(refusal.key));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind(), refusal.kind);
    // Only a fragment has to appear in the message. It also pins down which check answers when
    // several could: y = p stands for y = 0, a point of order 4, yet must be refused as
    // non-canonical, and order 2 with the sign bit set must be refused for its negative zero.
    EXPECT_NE(key.error().message().find(refusal.reason), std::string::npos)
        << key.error().message();
  }
}

TEST(Ed25519PublicKey, AcceptsCanonicalPointsOfLargeOrder) {
  // y = 3 (canonical this time), the base point, and the keys of the known answers.
  constexpr const char* ACCEPTED[] = {
      "0300000000000000000000000000000000000000000000000000000000000000",
      "5866666666666666666666666666666666666666666666666666666666666666",
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
      "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
  };
  for (const char* accepted : ACCEPTED) {
    SCOPED_TRACE(accepted);
    base::Result<Ed25519PublicKey> key = Ed25519PublicKey::from_bytes(hex_bytes(accepted));
    ASSERT_TRUE(key) << key.error().chain_text();
    // An accepted key must come back as the same bytes, so import may not rewrite the encoding.
    EXPECT_EQ(base::to_hex(key->bytes()), accepted);
  }
}

// Cross-checks the small-order list against X25519: the birational map u = (1 + y) / (1 - y)
// takes each of those points to a Montgomery point of small order, on which X25519 gives an
// all-zero secret. A wrong byte in the list would map to an ordinary point instead.
TEST(Ed25519PublicKey, SmallOrderListMapsToSmallOrderMontgomeryPoints) {
  // Any scalar will do: X25519 clamps it to a multiple of 8, and the orders of these points divide
  // 8, so the product is always the neutral element.
  base::Result<X25519SecretKey> scalar = X25519SecretKey::generate();
  ASSERT_TRUE(scalar) << scalar.error().chain_text();
  BnCtxPtr ctx(BN_CTX_new());
  BigNumPtr p(BN_new());
  // `p` first holds 19 and becomes 2^255 - 19 in the subtraction below, which writes its result
  // back into its own operand.
  ASSERT_EQ(BN_set_word(p.get(), 19), 1);
  BigNumPtr power(BN_new());
  ASSERT_EQ(BN_set_bit(power.get(), 255), 1);
  ASSERT_EQ(BN_sub(p.get(), power.get(), p.get()), 1);

  for (const ImportCase& refusal : IMPORT_REFUSALS) {
    // The neutral point maps to the point at infinity, which has no u coordinate.
    if (std::string_view(refusal.reason) != "small order" ||
        std::string_view(refusal.name) == "neutral point") {
      continue;
    }
    SCOPED_TRACE(refusal.name);
    base::Bytes encoded = hex_bytes(refusal.key);
    // The top bit is the sign of x, not part of y, and u depends on y alone. Left in place, it
    // would add 2^255 to the number; with it cleared, a row and its "negative x" twin give the
    // same u.
    encoded[31] &= 0x7f;
    // Ed25519 encodes y with the least significant byte first, hence the little-endian conversions
    // here and on the way back.
    BigNumPtr y(BN_lebin2bn(encoded.data(), static_cast<int>(encoded.size()), nullptr));
    BigNumPtr numerator(BN_new());
    BigNumPtr denominator(BN_new());
    BigNumPtr u(BN_new());
    // For y = 0 the numerator and the denominator are both 1, so u = 1. For y = p - 1, the point
    // of order 2, the numerator is 0 and the denominator 2, so u = 0.
    ASSERT_EQ(BN_mod_add(numerator.get(), BN_value_one(), y.get(), p.get(), ctx.get()), 1);
    ASSERT_EQ(BN_mod_sub(denominator.get(), BN_value_one(), y.get(), p.get(), ctx.get()), 1);
    // No inverse exists when the denominator is 0, which happens for y = 1, the neutral point
    // skipped above.
    ASSERT_NE(BN_mod_inverse(denominator.get(), denominator.get(), p.get(), ctx.get()), nullptr);
    ASSERT_EQ(BN_mod_mul(u.get(), numerator.get(), denominator.get(), p.get(), ctx.get()), 1);
    X25519PublicKey u_bytes{};
    // The padded form always writes 32 bytes. It is needed because u can be 0 or 1, whose shortest
    // form is far shorter than a key.
    ASSERT_EQ(BN_bn2lebinpad(u.get(), u_bytes.data(), u_bytes.size()), 32);

    base::Result<SecretBytes<32>> secret = scalar->derive(u_bytes);
    // An all-zero shared secret is expected to come back as an error, not as a value.
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().kind(), base::ErrorKind::InvalidData);
  }
}

// Adds the group order to S, giving a signature that a lax verifier accepts (S and S + order
// act the same on the curve).
void add_group_order_to_s(Ed25519Signature& signature) {
  // Least significant byte first, like S in the signature, so the two can be added index by index.
  constexpr std::uint8_t ORDER[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                      0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                      0,    0,    0,    0,    0,    0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  // S fills bytes 32 to 63, after R. Adding byte by byte with a carry, 0x20 + 0xed = 0x10d stores
  // 0x0d and carries 1. The carry left at the end is always 0 for a valid signature: S is below
  // the order, which is just over 2^252, so the sum fits in 32 bytes.
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned sum = signature[32 + i] + ORDER[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
}

TEST(Ed25519PublicKey, VerifiesOnlyTheExactSignatureOfTheExactMessage) {
  base::Result<Ed25519SecretKey> key = Ed25519SecretKey::generate();
  ASSERT_TRUE(key) << key.error().chain_text();
  base::Result<Ed25519SecretKey> other = Ed25519SecretKey::generate();
  ASSERT_TRUE(other) << other.error().chain_text();
  const base::Bytes message = {'p', 'r', 'o', 'o', 'f'};
  base::Result<Ed25519Signature> good = key->sign(message);
  ASSERT_TRUE(good) << good.error().chain_text();
  base::Result<Ed25519Signature> by_other = other->sign(message);
  ASSERT_TRUE(by_other) << by_other.error().chain_text();

  struct Case {
    const char* name;
    base::Bytes message;
    // Bytes rather than the fixed-size signature type, so that the rows with 63, 65 and 0 bytes
    // can be expressed.
    base::Bytes signature;
    bool accepted;
  };
  // Works on a copy, so the rows do not affect each other and `good` stays valid for the ones that
  // need it.
  auto mutated = [&](auto change) {
    Ed25519Signature copy = *good;
    change(copy);
    return base::Bytes(copy.begin(), copy.end());
  };
  base::Bytes flipped_message = message;
  // Turns the first 'o' into 'n', a change of one bit, with the length unchanged.
  flipped_message[2] ^= 0x01;
  base::Bytes good_bytes(good->begin(), good->end());
  // Index 3 lies in R (bytes 0 to 31) and index 40 in S (bytes 32 to 63), so both halves are
  // tampered with. The valid row matters too: without it, a verifier that refuses everything would
  // pass.
  const Case cases[] = {
      {"valid", message, good_bytes, true},
      {"bit flipped in R", message, mutated([](Ed25519Signature& s) { s[3] ^= 0x10; }), false},
      {"bit flipped in S", message, mutated([](Ed25519Signature& s) { s[40] ^= 0x01; }), false},
      {"S plus the group order", message, mutated(add_group_order_to_s), false},
      {"bit flipped in the message", flipped_message, good_bytes, false},
      {"signed by another key", message, base::Bytes(by_other->begin(), by_other->end()), false},
      {"63 bytes", message, base::Bytes(good->begin(), good->end() - 1), false},
      {"65 bytes", message,
       [&] {
         base::Bytes longer = good_bytes;
         longer.push_back(0);
         return longer;
       }(),
       false},
      {"empty", message, base::Bytes{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<void> verdict = key->public_key().verify(c.message, c.signature);
    EXPECT_EQ(verdict.has_value(), c.accepted);
    // The error can be read only if verification failed; a wrongly accepted signature has already
    // been reported by the line above.
    if (!c.accepted && !verdict) {
      EXPECT_EQ(verdict.error().kind(), base::ErrorKind::InvalidData);
    }
  }
}

TEST(Ed25519SecretKey, RefusesSecretsOfTheWrongLength) {
  // 64 is in the list because a secret followed by its public key is a common 64-byte layout, and
  // it must not be taken for a 32-byte secret.
  for (std::size_t length : {0, 31, 33, 64}) {
    SCOPED_TRACE(length);
    base::Result<Ed25519SecretKey> key = Ed25519SecretKey::from_bytes(base::Bytes(length, 7));
    ASSERT_FALSE(key);
    // A secret of the wrong length is InvalidInput, whereas a public key of the wrong length is
    // InvalidData in the refusal table.
    EXPECT_EQ(key.error().kind(), base::ErrorKind::InvalidInput);
  }
}

TEST(Ed25519SecretKey, FormatsAsShortPublicIdNeverTheSecret) {
  const Ed25519Answer& vector = KNOWN_ANSWERS[0];
  base::Result<Ed25519SecretKey> key = Ed25519SecretKey::from_bytes(hex_bytes(vector.secret));
  ASSERT_TRUE(key) << key.error().chain_text();
  std::string text = fmt::format("{}", *key);
  // The 16 characters are the first 8 bytes of the public key in hex. The secret key prints the
  // same text as its public key, so log lines about either can be matched.
  EXPECT_EQ(text, std::string_view(vector.public_key).substr(0, 16));
  EXPECT_EQ(fmt::format("{}", key->public_key()), text);
  // Looking for just the first 8 digits of the secret also catches a partial leak at its start.
  EXPECT_EQ(text.find(std::string_view(vector.secret).substr(0, 8)), std::string::npos);
}

} // namespace
} // namespace quorvel::crypto

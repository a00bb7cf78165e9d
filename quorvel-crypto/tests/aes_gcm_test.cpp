#include "quorvel/crypto/aes_gcm.h"

#include "quorvel/crypto/aead.h"
#include "quorvel/crypto/secret.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/testing/hex_bytes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace quorvel::crypto {
namespace {

using base::testing::hex_bytes;

// The AES-256 case with associated data of the original GCM test vectors.
struct AesGcmAnswer {
  base::Bytes key = hex_bytes("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  base::Bytes nonce = hex_bytes("cafebabefacedbaddecaf888");
  base::Bytes plain = hex_bytes("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                                "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  base::Bytes associated = hex_bytes("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  std::string sealed = "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
                       "76fc6ece0f4e1768cddf8853bb2d551b";

  Aes256Key key_span() const { return Aes256Key(key.data(), AES256_KEY_BYTES); }
  GcmNonce nonce_span() const { return GcmNonce(nonce.data(), GCM_NONCE_BYTES); }
};

TEST(Aes256Gcm, SealsAndOpensTheKnownAnswer) {
  const AesGcmAnswer v;
  auto sealed = aes256_gcm_seal(v.key_span(), v.nonce_span(), v.associated, v.plain);
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(base::to_hex(*sealed), v.sealed);

  base::Bytes plain;
  ASSERT_TRUE(aes256_gcm_open(v.key_span(), v.nonce_span(), v.associated, *sealed, plain));
  EXPECT_EQ(plain, v.plain);
}

TEST(Aes256Gcm, AnythingChangedFailsToOpenAndLeavesNoPlainText) {
  const AesGcmAnswer v;
  const base::Bytes sealed = hex_bytes(v.sealed);
  struct Case {
    const char* what;
    std::size_t key_byte;   // flipped when below the key's size
    std::size_t nonce_byte; // likewise
    bool other_associated;
    std::size_t sealed_byte; // likewise
    bool cut = false;        // the sealed form shorter than a tag
  };
  constexpr std::size_t NONE = ~std::size_t{0};
  const std::array cases{
      Case{"key", 31, NONE, false, NONE},
      Case{"nonce", NONE, 0, false, NONE},
      Case{"associated data", NONE, NONE, true, NONE},
      Case{"cipher text", NONE, NONE, false, 3},
      Case{"tag", NONE, NONE, false, sealed.size() - 1},
      Case{"a cut tag", NONE, NONE, false, NONE, true},
  };
  for (const Case& c : cases) {
    base::Bytes key = v.key;
    base::Bytes nonce = v.nonce;
    base::Bytes associated = v.associated;
    base::Bytes changed = sealed;
    if (c.key_byte != NONE) {
      key[c.key_byte] ^= 1;
    }
    if (c.nonce_byte != NONE) {
      nonce[c.nonce_byte] ^= 1;
    }
    if (c.other_associated) {
      associated.pop_back();
    }
    if (c.sealed_byte != NONE) {
      changed[c.sealed_byte] ^= 0x80;
    }
    if (c.cut) {
      changed.resize(GCM_TAG_BYTES - 1);
    }
    base::Bytes plain(5, 0xaa);
    auto opened =
        aes256_gcm_open(Aes256Key(key.data(), AES256_KEY_BYTES),
                        GcmNonce(nonce.data(), GCM_NONCE_BYTES), associated, changed, plain);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_TRUE(opened.error().is(base::ErrorKind::InvalidData)) << c.what;
    EXPECT_TRUE(plain.empty() || plain == base::Bytes(5, 0xaa)) << c.what;
  }
}

base::Bytes counting(std::size_t size, std::uint8_t seed) {
  base::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + i / 253);
  }
  return bytes;
}

// Each vector form where the CPU has it; the tests of a form the CPU lacks are skipped.
class VectorAes256GcmForm : public ::testing::TestWithParam<GcmVectorWidth> {
protected:
  std::unique_ptr<VectorAes256Gcm> vector_form(const base::Bytes& key) const {
    return VectorAes256Gcm::make(Aes256Key(key.data(), AES256_KEY_BYTES), GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(Widths, VectorAes256GcmForm,
                         ::testing::Values(GcmVectorWidth::Bits256, GcmVectorWidth::Bits512),
                         [](const ::testing::TestParamInfo<GcmVectorWidth>& info) {
                           return info.param == GcmVectorWidth::Bits256 ? "bits256" : "bits512";
                         });

TEST(VectorAes256Gcm, TheDefaultFormIsTheWidestTheCpuRuns) {
  const AesGcmAnswer v;
  auto widest = VectorAes256Gcm::make(Aes256Key(v.key.data(), AES256_KEY_BYTES));
  auto narrow =
      VectorAes256Gcm::make(Aes256Key(v.key.data(), AES256_KEY_BYTES), GcmVectorWidth::Bits256);
  EXPECT_EQ(widest != nullptr, narrow != nullptr);
}

TEST_P(VectorAes256GcmForm, SealsTheKnownAnswerAndOpensItInPlace) {
  const AesGcmAnswer v;
  auto gcm = vector_form(v.key);
  if (!gcm) {
    GTEST_SKIP() << "this CPU lacks the instructions of this form";
  }
  base::Bytes out(v.plain.size() + GCM_TAG_BYTES);
  gcm->seal(v.nonce_span(), v.associated, v.plain, out.data());
  EXPECT_EQ(base::to_hex(out), v.sealed);
  ASSERT_TRUE(gcm->open(v.nonce_span(), v.associated, out, out.data()));
  EXPECT_EQ(base::Bytes(out.begin(), out.end() - GCM_TAG_BYTES), v.plain);
}

// Every length through the 256-byte groups, the smaller steps of each form and a partial last
// block, every length where a message outgrows the powers of H kept per key and is hashed in
// two runs, then three, around the largest packets, and associated data of header sizes,
// against OpenSSL's sealing; sealed in place and opened in place again.
TEST_P(VectorAes256GcmForm, AgreesWithOpenSslAtEveryLengthAndOpensWhatItSeals) {
  const base::Bytes key = counting(AES256_KEY_BYTES, 1);
  auto gcm = vector_form(key);
  if (!gcm) {
    GTEST_SKIP() << "this CPU lacks the instructions of this form";
  }
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 600; ++n) {
    lengths.push_back(n);
  }
  for (std::size_t n = 680; n <= 820; ++n) {
    lengths.push_back(n);
  }
  for (std::size_t n = 1400; n <= 1700; ++n) {
    lengths.push_back(n);
  }
  for (std::size_t n : {1024, 1199, 1200, 4096 + 17, 65536 + 255}) {
    lengths.push_back(n);
  }
  for (std::size_t n : lengths) {
    const std::size_t associated_size = (n * 13) % 70;
    const base::Bytes associated = counting(associated_size, 2);
    base::Bytes nonce = counting(GCM_NONCE_BYTES, static_cast<std::uint8_t>(n));
    const GcmNonce nonce_span(nonce.data(), GCM_NONCE_BYTES);
    const base::Bytes plain = counting(n, 3);
    auto expected =
        aes256_gcm_seal(Aes256Key(key.data(), AES256_KEY_BYTES), nonce_span, associated, plain);
    ASSERT_TRUE(expected);

    base::Bytes in_place = plain;
    in_place.resize(n + GCM_TAG_BYTES);
    gcm->seal(nonce_span, associated, base::ByteView(in_place.data(), n), in_place.data());
    ASSERT_EQ(in_place, *expected) << "length " << n << ", associated " << associated_size;
    ASSERT_TRUE(gcm->open(nonce_span, associated, in_place, in_place.data())) << "length " << n;
    ASSERT_EQ(base::Bytes(in_place.begin(), in_place.begin() + static_cast<std::ptrdiff_t>(n)),
              plain)
        << "length " << n;
  }
}

TEST_P(VectorAes256GcmForm, AnythingChangedFailsToOpenAndWipesWhatItDecrypted) {
  const base::Bytes key = counting(AES256_KEY_BYTES, 4);
  auto gcm = vector_form(key);
  if (!gcm) {
    GTEST_SKIP() << "this CPU lacks the instructions of this form";
  }
  const base::Bytes nonce = counting(GCM_NONCE_BYTES, 5);
  const GcmNonce nonce_span(nonce.data(), GCM_NONCE_BYTES);
  const base::Bytes associated = counting(21, 6);
  const base::Bytes plain = counting(1411, 7);
  base::Bytes sealed(plain.size() + GCM_TAG_BYTES);
  gcm->seal(nonce_span, associated, plain, sealed.data());
  // A byte in a 256-byte group, in the partial block, in the tag; the associated data.
  for (std::size_t flipped : {std::size_t{5}, std::size_t{1410}, sealed.size() - 1}) {
    base::Bytes changed = sealed;
    changed[flipped] ^= 0x01;
    base::Bytes out(plain.size(), 0xaa);
    EXPECT_FALSE(gcm->open(nonce_span, associated, changed, out.data())) << flipped;
    EXPECT_EQ(out, base::Bytes(plain.size(), 0)) << flipped;
  }
  base::Bytes out(plain.size());
  EXPECT_FALSE(gcm->open(nonce_span, base::ByteView(associated).first(20), sealed, out.data()));
  EXPECT_FALSE(gcm->open(nonce_span, associated, base::ByteView(sealed).first(15), out.data()));
  EXPECT_TRUE(gcm->open(nonce_span, associated, sealed, out.data()));
  EXPECT_EQ(out, plain);
}

// AES-256-ECB of one block through OpenSSL, the reference for the block form.
std::array<std::uint8_t, 16> openssl_block(const base::Bytes& key, const std::uint8_t* in) {
  std::array<std::uint8_t, 16> out{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, in, 16), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(Aes256Block, EncryptsTheKnownAnswerInPlaceAndAgreesWithOpenSsl) {
  // FIPS-197, appendix C.3.
  const base::Bytes key =
      hex_bytes("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto block = Aes256Block::make(Aes256Key(key.data(), AES256_KEY_BYTES));
  if (!block) {
    GTEST_SKIP() << "this CPU lacks the instructions";
  }
  base::Bytes data = hex_bytes("00112233445566778899aabbccddeeff");
  block->encrypt(data.data(), data.data());
  EXPECT_EQ(base::to_hex(data), "8ea2b7ca516745bfeafc49904b496089");

  for (std::uint8_t seed = 0; seed < 32; ++seed) {
    const base::Bytes other_key = counting(AES256_KEY_BYTES, seed);
    const base::Bytes in = counting(16, static_cast<std::uint8_t>(seed + 100));
    auto keyed = Aes256Block::make(Aes256Key(other_key.data(), AES256_KEY_BYTES));
    std::array<std::uint8_t, 16> out{};
    keyed->encrypt(in.data(), out.data());
    EXPECT_EQ(out, openssl_block(other_key, in.data())) << "seed " << int{seed};
  }
}

// The AES-256 header protection key takes the block form where the CPU has it and must give
// the masks that the peer's OpenSSL computes from the same sample.
TEST(HeaderProtectionKey, Aes256MasksAreTheFirstBytesOfTheSampleEncrypted) {
  const base::Bytes key = counting(AES256_KEY_BYTES, 9);
  auto hp = HeaderProtectionKey::make(AeadAlgorithm::Aes256Gcm, key);
  ASSERT_TRUE(hp);
  for (std::uint8_t seed = 0; seed < 16; ++seed) {
    const base::Bytes sample = counting(16, seed);
    std::array<std::uint8_t, 5> mask{};
    ASSERT_TRUE(hp->mask(sample.data(), mask.data()));
    const std::array<std::uint8_t, 16> expected = openssl_block(key, sample.data());
    EXPECT_TRUE(std::equal(mask.begin(), mask.end(), expected.begin())) << "seed " << int{seed};
  }
}

// An AES-256 key is expanded at its first message, whichever that is, from its own copy of the
// key: the caller's bytes are wiped right after `make`, as the QUIC key derivation does.
TEST(AeadKey, Aes256GivesTheKnownAnswerWhateverItsFirstMessage) {
  const AesGcmAnswer v;
  const base::Bytes sealed = hex_bytes(v.sealed);
  enum class First { Seal, Open, RefusedOpen };
  for (First first : {First::Seal, First::Open, First::RefusedOpen}) {
    SCOPED_TRACE(static_cast<int>(first));
    base::Bytes key = v.key;
    const AeadDirection direction =
        first == First::Seal ? AeadDirection::Seal : AeadDirection::Open;
    auto aead = AeadKey::make(AeadAlgorithm::Aes256Gcm, key, direction);
    ASSERT_TRUE(aead);
    secure_zero(key);
    if (first == First::Seal) {
      base::Bytes out(v.plain.size() + AEAD_TAG_BYTES);
      ASSERT_TRUE(aead->seal(v.nonce, v.associated, v.plain, out.data()));
      EXPECT_EQ(base::to_hex(out), v.sealed);
      continue;
    }
    base::Bytes out(v.plain.size());
    if (first == First::RefusedOpen) {
      base::Bytes changed = sealed;
      changed.back() ^= 1;
      EXPECT_FALSE(aead->open(v.nonce, v.associated, changed, out.data()));
    }
    ASSERT_TRUE(aead->open(v.nonce, v.associated, sealed, out.data()));
    EXPECT_EQ(out, v.plain);
  }
}

// A tag that does not match over an empty message clears an empty plain text, whose span has
// no storage: the sanitizer build checks that nothing null reaches the C library.
TEST(SecureZero, ClearsEveryByteAndTakesAnEmptySpanWithoutStorage) {
  std::array<std::uint8_t, 5> bytes{1, 2, 3, 4, 5};
  secure_zero(bytes);
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 5>{}));
  secure_zero(std::span<std::uint8_t>{});
}

} // namespace
} // namespace quorvel::crypto

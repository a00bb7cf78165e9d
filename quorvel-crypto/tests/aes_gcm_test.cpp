#include "quorvel/crypto/aes_gcm.h"

#include "quorvel/base/hex.h"

#include <gtest/gtest.h>

#include <array>

namespace quorvel::crypto {
namespace {

base::Bytes bytes_of(std::string_view hex) {
  return *base::from_hex(hex);
}

// The AES-256 case with associated data of the original GCM test vectors.
struct KnownAnswer {
  base::Bytes key = bytes_of("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  base::Bytes nonce = bytes_of("cafebabefacedbaddecaf888");
  base::Bytes plain = bytes_of("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                               "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  base::Bytes associated = bytes_of("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  std::string sealed = "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
                       "76fc6ece0f4e1768cddf8853bb2d551b";

  Aes256Key key_span() const { return Aes256Key(key.data(), AES256_KEY_BYTES); }
  GcmNonce nonce_span() const { return GcmNonce(nonce.data(), GCM_NONCE_BYTES); }
};

TEST(Aes256Gcm, SealsAndOpensTheKnownAnswer) {
  const KnownAnswer v;
  auto sealed = aes256_gcm_seal(v.key_span(), v.nonce_span(), v.associated, v.plain);
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(base::to_hex(*sealed), v.sealed);

  base::Bytes plain;
  ASSERT_TRUE(aes256_gcm_open(v.key_span(), v.nonce_span(), v.associated, *sealed, plain));
  EXPECT_EQ(plain, v.plain);
}

TEST(Aes256Gcm, AnythingChangedFailsToOpenAndLeavesNoPlainText) {
  const KnownAnswer v;
  const base::Bytes sealed = bytes_of(v.sealed);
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

} // namespace
} // namespace quorvel::crypto

/*
 * Checks the hex and base32 conversions in both directions. Each good text is decoded and compared
 * with where it started, and each damaged one must give an InvalidData error. The base32 writer
 * produces lower case while the reader takes upper case only, so the tests change the case in
 * between.
 */
#include "quorvel/base/hex.h"

#include <gtest/gtest.h>

namespace quorvel::base {
namespace {

TEST(Hex, AppendsTwoLowerCaseDigitsPerByte) {
  std::string out = "id=";
  hex_string(Bytes{0x00, 0xab}, out);
  EXPECT_EQ(out, "id=00ab");
  EXPECT_EQ(to_hex(Bytes{}), "");
}

TEST(Hex, ReadsOnlyLowerCaseDigitsOfEvenLength) {
  struct Case {
    const char* name;
    std::string_view text;
    bool ok;
  } cases[] = {
      {"lower case", "00ab7f", true}, {"empty", "", true},          {"upper case", "00AB", false},
      {"odd length", "abc", false},   {"not a digit", "0g", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Bytes> bytes = from_hex(c.text);
    EXPECT_EQ(bytes.has_value(), c.ok);
    if (bytes) {
      // Writing the bytes again must give the same text. That can hold only because upper case is
      // refused: 00AB would come back as 00ab.
      EXPECT_EQ(to_hex(*bytes), c.text);
    } else {
      EXPECT_EQ(bytes.error().kind(), ErrorKind::InvalidData);
    }
  }
}

TEST(Hex, ReadsOneDigitOfEitherCase) {
  struct Case {
    char c;
    // The -1 rows are the direct neighbours of the three digit ranges, such as / before 0 and :
    // after 9, where a bound off by one would show.
    int value;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
               {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.c);
    EXPECT_EQ(hex_digit_value(c.c), c.value);
  }
}

TEST(Base32, MatchesTheStandardAlphabetWithoutPadding) {
  // The test strings of RFC 4648, without the padding.
  struct Case {
    std::string_view input;
    // Each character carries five bits, and zero bits fill up the last group. For example, fo is
    // 66 6f, whose groups 12, 25, 23 and 16 give mzxq.
    std::string_view encoded;
  } cases[] = {
      {"", ""},
      {"f", "my"},
      {"fo", "mzxq"},
      {"foo", "mzxw6"},
      {"foob", "mzxw6yq"},
      {"fooba", "mzxw6ytb"},
      {"foobar", "mzxw6ytboi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(to_base32(as_bytes(c.input)), c.encoded);
    std::string upper(c.encoded);
    for (char& ch : upper) {
      // Only letters are shifted; the digits of the alphabet have no case.
      ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    }
    Result<Bytes> decoded = from_base32(upper);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(as_text(*decoded), c.input);
  }
}

TEST(Base32, RefusesDamagedText) {
  // No whole number of bytes ends in a group of 1, 3 or 6 characters: 3 characters hold 15 bits,
  // one byte and 7 left over, so the last would carry nothing. MZ has a possible length, but after
  // the byte 66 the bits 01 remain where zeros belong; the right text is MY.
  struct Case {
    const char* name;
    std::string_view text;
  } cases[] = {
      {"padding", "MY======"},
      {"lower case", "my"},
      {"outside the alphabet", "M1"},
      {"length 1 modulo 8", "M"},
      {"length 3 modulo 8", "MZX"},
      {"length 6 modulo 8", "MZXW6Y"},
      {"stray bits in the last group", "MZ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Bytes> decoded = from_base32(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), ErrorKind::InvalidData);
  }
}

TEST(Base32, RoundTripsA32ByteKeyIn52Characters) {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) {
    // As 37 is odd, all 32 bytes differ, so a lost or swapped one shows.
    key[i] = static_cast<std::uint8_t>(i * 37 + 1);
  }
  std::string text = to_base32(key);
  // 32 bytes are 256 bits; 51 characters hold 255, and the last bit needs a 52nd.
  EXPECT_EQ(text.size(), 52u);
  for (char& ch : text) {
    ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
  }
  EXPECT_EQ(from_base32(text).value(), key);
}

} // namespace
} // namespace quorvel::base

/*
 * Checks UTF-8 validation and case mapping with tables of byte strings. The validation rows put
 * bad bytes inside and after blocks of eight ASCII bytes and after longer sequences, so that a
 * check by blocks must find them at each of these places.
 */
#include "quorvel/base/utf8_text.h"

#include "quorvel/base/code_points.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::base {
namespace {

TEST(Utf8Text, IsValidOnlyForWholeSequencesAsUnicodeDefinesThem) {
  struct Case {
    const char* name;
    // A literal is split in two where a letter from a to f follows a hex escape, which would
    // otherwise take that letter in as another digit.
    std::string text;
    bool want;
  } cases[] = {
      {"nothing", "", true},
      {"ascii longer than one block of eight", "a plain line of ascii text", true},
      {"two, three and four bytes", "\xc3\xa9\xe3\x80\x80\xf0\x9f\x98\x80", true},
      {"a literal replacement character", "\xef\xbf\xbd", true},
      {"the last code point", "\xf4\x8f\xbf\xbf", true},
      {"a whole block, then two bytes", "abcdefgh\xc3\xa9", true},
      {"a lone continuation byte", "\x80", false},
      {"a sequence cut short by the end", "a\xf0\x9f", false},
      {"a sequence cut short by an ascii byte", "\xe3\x80z", false},
      {"an overlong slash", "\xc0\xaf", false},
      {"a surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"a byte no sequence starts with", "\xff", false},
      {"a bad byte as the eighth of a block", std::string("abcdefg\x80", 8), false},
      {"a bad byte after two blocks of ascii", "abcdefghijklmnop\x80", false},
      {"a bad byte after a valid sequence and ascii",
       "\xc3\xa9"
       "abcdefgh\xc0\xaf",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.text), c.want);
  }
}

TEST(Utf8Text, MapsCaseWithTheFullUnicodeMappings) {
  struct Case {
    const char* text;
    const char* upper;
    const char* lower;
  };
  const Case cases[] = {
      {"", "", ""},
      {"straße", "STRASSE", "straße"},
      {"Ärger über ÖL", "ÄRGER ÜBER ÖL", "ärger über öl"},
      {"\u0130stanbul", "\u0130STANBUL", "i\u0307stanbul"},
      {"a\xff", "A\xef\xbf\xbd", "a\xef\xbf\xbd"},
  };
  // The mapped text may differ in length, as `straße` becomes `STRASSE`. A byte that is not valid
  // UTF-8 comes out as U+FFFD, the bytes ef bf bd, in both directions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_upper_case(c.text), c.upper);
    EXPECT_EQ(lower_case(std::string_view(c.text)), c.lower);
  }
}

} // namespace
} // namespace quorvel::base

#include "quorvel/base/ascii_text.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::base {
namespace {

TEST(AsciiText, MapsCaseOfAsciiLettersOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::string lower;
    std::string upper;
  };
  const Case cases[] = {
      {"nothing", "", "", ""},
      {"mixed letters and digits", "Host-42.Example", "host-42.example", "HOST-42.EXAMPLE"},
      // The bytes just outside both letter ranges differ from letters by one bit, as a
      // mapping by bit flipping would not notice.
      {"neighbours of the letter ranges", "@[`{AZaz", "@[`{azaz", "@[`{AZAZ"},
      {"utf-8 letters are kept", "\xc3\x84rger \xc3\xa4", "\xc3\x84rger \xc3\xa4",
       "\xc3\x84RGER \xc3\xa4"},
      {"bytes that are no utf-8", "A\xff\xc0z", "a\xff\xc0z", "A\xff\xc0Z"},
      {"a zero byte inside", std::string("A\0b", 3), std::string("a\0b", 3),
       std::string("A\0B", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ascii_lower(c.text), c.lower);
    EXPECT_EQ(ascii_upper(c.text), c.upper);
  }
  static_assert(ascii_lower('Q') == 'q' && ascii_upper('q') == 'Q' && ascii_lower('[') == '[');
}

TEST(AsciiText, ComparesIgnoringTheCaseOfAsciiLettersOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"ABC", "abc", true},
      {"abc", "abcd", false},
      {"abcd", "abc", false},
      {"", "a", false},
      {"@", "`", false},
      {"[", "{", false},
      {"\xc3\x84", "\xc3\xa4", false},
      {"\xff", "\xff", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(ascii_equal_ignoring_case(c.a, c.b), c.want);
    EXPECT_EQ(ascii_equal_ignoring_case(c.b, c.a), c.want);
  }
}

TEST(AsciiText, TrimsTheNamedWhiteSpaceAtBothEndsOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::string_view white_space;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", "", ASCII_WHITE_SPACE, ""},
      {"only white space", " \t\n\v\f\r", ASCII_WHITE_SPACE, ""},
      {"both ends, inner kept", "\r\n a \t b\f\v", ASCII_WHITE_SPACE, "a \t b"},
      {"one byte", "x", ASCII_WHITE_SPACE, "x"},
      {"no-break space is no ascii white space", "\xc2\xa0x\xc2\xa0", ASCII_WHITE_SPACE,
       "\xc2\xa0x\xc2\xa0"},
      {"a zero byte is kept", std::string(" \0 ", 3), ASCII_WHITE_SPACE, std::string("\0", 1)},
      {"a narrower set keeps the rest", "\r\t value \n", " \t", "\r\t value \n"},
      {"a narrower set trims its own", " \tkey = value\t ", " \t", "key = value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_ascii_white_space(c.text, c.white_space), c.want);
  }
  EXPECT_EQ(trim_ascii_white_space(" \tdefault set\r\n"), "default set");
}

} // namespace
} // namespace quorvel::base

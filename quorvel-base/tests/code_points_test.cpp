/*
 * Checks the UTF-8 reader, the character classes and the terminal measures by tables of cases.
 * next_code_point() returns one code point and moves the caller's offset past it, so the first
 * test compares both the values and the places where they end. Bytes that form no valid sequence
 * come back as REPLACEMENT_CHARACTER and do not stop the reading.
 */
#include "quorvel/base/code_points.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::base {
namespace {

// Each code point of `text` with the byte it ends at.
std::vector<std::pair<char32_t, std::size_t>> steps(std::string_view text) {
  std::vector<std::pair<char32_t, std::size_t>> out;
  for (std::size_t at = 0; at < text.size();) {
    // Takes at by reference and has to move it forward on bad bytes too, or this loop would not
    // end. The offset stored afterwards is therefore the end of c, not its start.
    const char32_t c = next_code_point(text, at);
    out.emplace_back(c, at);
  }
  return out;
}

TEST(CodePoints, StepsOverEachEncodedLengthAndReadsBadBytesAsReplacement) {
  using Steps = std::vector<std::pair<char32_t, std::size_t>>;
  // How many bytes one replacement covers is part of the result. e3 80 before z is a valid
  // beginning cut short, so it gives one replacement of two bytes. c0 can begin no sequence and af
  // is a lone continuation byte, so they give one each. After ed the byte a0 is out of range, so
  // the surrogate falls apart into three.
  const char32_t bad = REPLACEMENT_CHARACTER;
  struct Case {
    const char* name;
    std::string text;
    Steps want;
  } cases[] = {
      {"ascii", "a ", {{U'a', 1}, {U' ', 2}}},
      {"two, three and four bytes",
       "\xc3\xa9\xe3\x80\x80\xf0\x9f\x98\x80",
       {{U'\u00e9', 2}, {U'\u3000', 5}, {U'\U0001F600', 9}}},
      {"a lone continuation byte", "\x80z", {{bad, 1}, {U'z', 2}}},
      {"a sequence cut short by an ascii byte", "\xe3\x80z", {{bad, 2}, {U'z', 3}}},
      {"a sequence cut short by the end", "a\xf0\x9f", {{U'a', 1}, {bad, 3}}},
      {"an overlong slash", "\xc0\xaf", {{bad, 1}, {bad, 2}}},
      {"a surrogate", "\xed\xa0\x80", {{bad, 1}, {bad, 2}, {bad, 3}}},
      {"a literal replacement character", "\xef\xbf\xbd", {{bad, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(steps(c.text), c.want);
  }
}

TEST(CodePoints, WhiteSpaceIsUnicodesClassAndBadBytesAreInNoClass) {
  struct Case {
    const char* name;
    std::string text;
    bool white_space;
    bool control;
  } cases[] = {
      {"space", " ", true, false},
      {"tab", "\t", true, true},
      {"no-break space", "\xc2\xa0", true, false},
      {"ideographic space", "\xe3\x80\x80", true, false},
      {"next line, a C1 control", "\xc2\x85", true, true},
      {"zero width space is not white space", "\xe2\x80\x8b", false, false},
      {"delete", "\x7f", false, true},
      {"a letter", "x", false, false},
      {"a bad byte", "\xff", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The letters on both sides make sure that the search goes past the first code point and is
    // not thrown off by what follows.
    EXPECT_EQ(has_white_space("ab" + c.text + "cd"), c.white_space);
    EXPECT_EQ(any_code_point(c.text, is_control), c.control);
  }
}

} // namespace
} // namespace quorvel::base

namespace quorvel::base {
namespace {

TEST(TerminalCodePoints, WidthsJoiningAndOneForOneLowerCase) {
  struct Case {
    char32_t c;
    int columns;
    bool joins;
    char32_t lower;
  };
  // A joining mark still reports one column, so the width alone does not tell that it shares the
  // cell of the character before it; joins_previous_character() has to be asked as well.
  const std::vector<Case> cases = {
      {U'a', 1, false, U'a'},
      {U'A', 1, false, U'a'},
      {U'\u00C9', 1, false, U'\u00E9'}, // É
      {U'\u00DF', 1, false, U'\u00DF'}, // ß has no lower case of its own
      {U'\u0130', 1, false, U'i'},      // İ lowers to i and a combining dot: the first
      {U'\u0301', 1, true, U'\u0301'},  // combining acute accent (Mn)
      {U'\u20DD', 1, true, U'\u20DD'},  // combining enclosing circle (Me)
      {U'\u200D', 1, true, U'\u200D'},  // zero-width joiner (Cf)
      {U'\uFE0F', 1, true, U'\uFE0F'},  // variation selector 16
      {U'\U000E0100', 1, true, U'\U000E0100'},
      {U'\u754C', 2, false, U'\u754C'}, // 界
      {U'\uFF21', 2, false, U'\uFF41'}, // fullwidth A
      {U'\U0001F600', 2, false, U'\U0001F600'},
      {U'\u2500', 1, false, U'\u2500'}, // box drawing is narrow
      {U'\uFFFD', 1, false, U'\uFFFD'},
  };
  for (const Case& c : cases) {
    // The cast prints the code point as a number, since C++20 streams do not accept a char32_t.
    EXPECT_EQ(terminal_columns(c.c), c.columns) << static_cast<std::uint32_t>(c.c);
    EXPECT_EQ(joins_previous_character(c.c), c.joins) << static_cast<std::uint32_t>(c.c);
    EXPECT_EQ(lower_case_one(c.c), c.lower) << static_cast<std::uint32_t>(c.c);
  }
}

} // namespace
} // namespace quorvel::base

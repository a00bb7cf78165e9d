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
    const char32_t c = next_code_point(text, at);
    out.emplace_back(c, at);
  }
  return out;
}

TEST(CodePoints, StepsOverEachEncodedLengthAndReadsBadBytesAsReplacement) {
  using Steps = std::vector<std::pair<char32_t, std::size_t>>;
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
    EXPECT_EQ(has_white_space("ab" + c.text + "cd"), c.white_space);
    EXPECT_EQ(any_code_point(c.text, is_control), c.control);
  }
}

} // namespace
} // namespace quorvel::base

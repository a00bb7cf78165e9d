/*
 * Runs two ways of making outside text visible through tables of input and expected output. The
 * first escapes control and direction characters but leaves quotes and backslashes as they are.
 * The second also puts the text in double quotes and escapes both of those inside. In either
 * table, bytes that are not UTF-8 pass through unchanged.
 */
#include "quorvel/base/escaped_text.h"

#include <gtest/gtest.h>

namespace quorvel::base {
namespace {

TEST(EscapeControlChars, MakesEveryMarkThatMovesTextVisible) {
  struct Case {
    const char* name;
    // A std::string, not a C string, so that the nul row can state its length of 3 and keep the b
    // after the nul.
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"right-to-left override", "name\u202etxt.exe", "name\\u{202e}txt.exe"},
      {"tab", "a\tb", "a\\tb"},
      {"line feed and carriage return", "a\r\nb", "a\\r\\nb"},
      {"escape character", "\x1b[31m", "\\u{1b}[31m"},
      {"nul", std::string("a\0b", 3), "a\\u{0}b"},
      {"delete and a C1 control", "\x7f\xc2\x85", "\\u{7f}\\u{85}"},
      {"isolates and marks", "\u2066\u200e\u061c", "\\u{2066}\\u{200e}\\u{61c}"},
      {"accents stay", "caf\u00e9", "caf\u00e9"},
      {"quotes and backslashes stay", "\"a\\b\"", "\"a\\b\""},
      {"bytes that are not UTF-8 stay", "a\xff", "a\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_control_chars(c.text), c.want);
  }
}

TEST(QuotedText, ShowsANameExactlyAsItWasGiven) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "Bob's lab", "\"Bob's lab\""},
      {"empty", "", "\"\""},
      {"blanks kept", " lab ", "\" lab \""},
      {"quotes and backslashes", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line feed, tab and escape", "a\n\tb\x1b", "\"a\\n\\tb\\u{1b}\""},
      {"nul", std::string("a\0b", 3), "\"a\\u{0}b\""},
      {"a C1 control and a direction mark", "\xc2\x85\u202e", "\"\\u{85}\\u{202e}\""},
      {"accents stay", "caf\u00e9", "\"caf\u00e9\""},
      {"bytes that are not UTF-8 stay", "a\xff", "\"a\xff\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The five characters a"b\c come out as nine: two outer quotes, plus a backslash before the
    // inner quote and the inner backslash.
    EXPECT_EQ(quoted_text(c.text), c.want);
  }
}

} // namespace
} // namespace quorvel::base

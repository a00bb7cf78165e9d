// The one line that carries a program and its arguments to the agent's runners: quoting and
// splitting give the words back exactly, and the splitter reads what a POSIX shell would.

#include "quorvel/sys/command_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::sys {
namespace {

TEST(CommandWords, QuotingSplitsBackToTheSameWords) {
  const std::vector<std::vector<std::string>> cases = {
      {"ls", "-l", "/tmp"},
      {"/bin/sh", "-c", "echo 'hi'; exit 3"},
      {"printf", "", "a b", "tab\there", "new\nline", "quote'inside", "\\back", "$HOME", "*"},
      {"-starts-with-dash", "=", "%+,-./:=@_"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(quote_command_line(words));
    base::Result<std::vector<std::string>> split = split_command_line(quote_command_line(words));
    ASSERT_TRUE(split) << split.error().chain_text();
    EXPECT_EQ(*split, words);
  }
  EXPECT_EQ(quote_command_line({"ls", "a b", "", "it's"}), "ls 'a b' '' 'it'\\''s'");
}

TEST(CommandWords, SplitsAsAShellWould) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"  a   b\t c ", {"a", "b", "c"}},
      {"'a b'c\"d e\"", {"a bcd e"}},
      {"\"\\$x \\\" \\a\"", {"$x \" \\a"}},
      {"a\\ b", {"a b"}},
      {"''", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    base::Result<std::vector<std::string>> split = split_command_line(c.line);
    ASSERT_TRUE(split) << split.error().chain_text();
    EXPECT_EQ(*split, c.words);
  }
  for (const char* bad : {"'open", "\"open", "   "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(split_command_line(bad));
  }
}

} // namespace
} // namespace quorvel::sys

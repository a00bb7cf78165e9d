/*
 * Pins down the text form of the pipe's lines in both directions. Parsing takes a whole line
 * without its line feed and gives nothing for text that is not an exact match, while joining
 * writes each line followed by a line feed. The last loop ties the two together by parsing what
 * was formatted.
 */
#include "quorvel/desktop/instance/app_pipe_line.h"

#include <gtest/gtest.h>

namespace quorvel::desktop {
namespace {

TEST(AppPipeLine, ReadsOnlyExactLines) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<AppPipeLine> want;
  };
  // Matching is exact in case and spacing, so "show " fails. After "open " the rest is taken as it
  // stands: "open a b " gives "a b " with its last space, and "open " gives an empty text.
  const Case cases[] = {
      {"show", "show", app_event::Show{}},
      {"quit", "quit", app_event::Quit{}},
      {"command-line", "command-line", app_event::CommandLine{}},
      {"page", "page files", app_event::ShowPage{Page::Files}},
      {"page that is no page", "page nowhere", std::nullopt},
      {"page with a capital letter", "page Settings", std::nullopt},
      {"open", "open abc", app_event::Open{"abc"}},
      {"open with an empty text", "open ", app_event::Open{""}},
      {"open keeps the rest unchanged", "open a b ", app_event::Open{"a b "}},
      {"quit with more", "quit now", std::nullopt},
      {"capital quit", "Quit", std::nullopt},
      {"trailing space", "show ", std::nullopt},
      {"empty", "", std::nullopt},
      {"unknown word", "hello", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_app_pipe_line(c.text), c.want);
  }
}

TEST(AppPipeLine, RequestsAreTheLinesEachEndedByALineFeed) {
  EXPECT_EQ(join_app_pipe_lines({app_event::Show{}}), "show\n");
  // No lines give no text at all: the empty line that ends a request on the socket is not part of
  // what is joined here.
  EXPECT_EQ(join_app_pipe_lines({}), "");
  EXPECT_EQ(join_app_pipe_lines({app_event::Open{"abc"}, app_event::ShowPage{Page::Files}}),
            "open abc\npage files\n");
  EXPECT_EQ(join_app_pipe_lines({app_event::Quit{}, app_event::CommandLine{}}),
            "quit\ncommand-line\n");
  // What is written reads back as the same line.
  for (const AppPipeLine& line :
       {AppPipeLine(app_event::Open{"x y"}), AppPipeLine(app_event::ShowPage{Page::Console})}) {
    // The text "x y" contains a space, so this also shows that an Open is not cut at its second
    // word.
    EXPECT_EQ(parse_app_pipe_line(format_app_pipe_line(line)), line);
  }
}

} // namespace
} // namespace quorvel::desktop

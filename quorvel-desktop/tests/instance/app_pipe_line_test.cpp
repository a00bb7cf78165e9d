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
  const Case cases[] = {
      {"show", "show", ShowLine{}},
      {"quit", "quit", QuitLine{}},
      {"command-line", "command-line", CommandLineLine{}},
      {"page", "page files", PageLine{Page::Files}},
      {"page that is no page", "page nowhere", std::nullopt},
      {"page with a capital letter", "page Settings", std::nullopt},
      {"open", "open abc", OpenLine{"abc"}},
      {"open with an empty text", "open ", OpenLine{""}},
      {"open keeps the rest unchanged", "open a b ", OpenLine{"a b "}},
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
  EXPECT_EQ(join_app_pipe_lines({ShowLine{}}), "show\n");
  EXPECT_EQ(join_app_pipe_lines({}), "");
  EXPECT_EQ(join_app_pipe_lines({OpenLine{"abc"}, PageLine{Page::Files}}),
            "open abc\npage files\n");
  EXPECT_EQ(join_app_pipe_lines({QuitLine{}, CommandLineLine{}}), "quit\ncommand-line\n");
  // What is written reads back as the same line.
  for (const AppPipeLine& line :
       {AppPipeLine(OpenLine{"x y"}), AppPipeLine(PageLine{Page::Console})}) {
    EXPECT_EQ(parse_app_pipe_line(format_app_pipe_line(line)), line);
  }
}

} // namespace
} // namespace quorvel::desktop

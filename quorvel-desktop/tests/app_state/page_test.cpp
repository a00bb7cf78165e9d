/*
 * Checks that page names and pages map onto each other both ways, and that other text is refused
 * with an error quoting it.
 */
#include "quorvel/desktop/app_state/page.h"

#include <gtest/gtest.h>

namespace quorvel::desktop {
namespace {

TEST(PageName, EveryNameReadsBackAsItsPage) {
  for (Page page : ALL_PAGES) {
    base::Result<Page> parsed = parse_page_name(page_name(page));
    ASSERT_TRUE(parsed) << page_name(page);
    EXPECT_EQ(*parsed, page);
  }
  EXPECT_EQ(parse_page_name("settings").value(), Page::Settings);
  // A new page that shifts Settings away from 13 fails here, even though all names still read
  // back.
  EXPECT_EQ(static_cast<int>(*parse_page_name("settings")), 13);
  EXPECT_EQ(parse_page_name("devices").value(), Page::Devices);
}

TEST(PageName, RefusesOtherNamesQuotingThem) {
  struct Case {
    const char* name;
    std::string_view text;
    const char* error;
  };
  // Names match exactly, with no trimming or change of case, and the error escapes quotes and line
  // breaks so that it stays on one line.
  const Case cases[] = {
      {"capital letter", "Settings", "unknown page \"Settings\""},
      {"trailing space", "files ", "unknown page \"files \""},
      {"empty", "", "unknown page \"\""},
      {"quote and line break", "a\"b\n", "unknown page \"a\\\"b\\n\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Page> parsed = parse_page_name(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.error);
    EXPECT_TRUE(parsed.error().is(base::ErrorKind::InvalidInput));
  }
}

} // namespace
} // namespace quorvel::desktop

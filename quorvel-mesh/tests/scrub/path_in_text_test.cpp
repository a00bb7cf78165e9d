/*
 * Runs free text through the scrubber and checks which stretch of it is taken for a path and how
 * the text around that stretch comes out. A table pairs inputs with expected text, and one loop
 * compares them with label markers shown as angle brackets.
 */
#include "quorvel/mesh/scrub/free_text.h"

#include "scrub_case.h"

#include <gtest/gtest.h>

namespace quorvel::mesh::scrub {
namespace {

using testing::ScrubCase;

TEST(PathsInText, WhereAPathEndsAndWhatFollowsIt) {
  // A known extension ends a path, so Next stays outside file.txt. In "C:\\Users\\Demo User" no
  // file has ended it, so User still belongs to the home folder.
  const ScrubCase cases[] = {
      {"spaces inside, up to a known file", "C:\\Program Files\\Vendor App\\app.exe started",
       "C:/Program Files/…/app.exe started"},
      {"a system path", "read /var/log/syslog now", "read /var/log/… now"},
      {"home", "see ~/notes", "see ~/…"},
      {"one slash and no flag is no path", "and/or", "and/or"},
      {"two slashes", "a/b/c", "…"},
      {"a capitalised word joins", "C:\\Users\\Demo User", "~"},
      {"not after a file", "C:\\data\\file.txt Next", "C:/…/….txt Next"},
      {"line and column stay", "./src/main.c:12:5: error", "./src/….c:12:5: error"},
      {"a relative path with one slash needs its flag", "src/main.c:12:5", "src/main.c:12:5"},
      {"a query", "/api/items/list?id=7 ok", "/…?… ok"},
      {"relative scripts", "./run.sh and .\\run.cmd", "./….sh and ./…"},
      {"a backslash is enough", "..\\x", "../…"},
      {"the root alone", "/", "/"},
      {"a number after the root", "/123", "/123"},
      {"a lone backslash", "\\", "…"},
      {"the end of a sentence", "in C:\\logs\\app.log.", "in C:/logs/app.log."},
  };
  for (const ScrubCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scrubber for each row keeps one row's labels from shifting the next row's numbers.
    Scrubber scrubber;
    EXPECT_EQ(markers_to_brackets(scrub_free_text(scrubber, c.input)), c.want);
  }
}

} // namespace
} // namespace quorvel::mesh::scrub

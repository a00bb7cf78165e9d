/*
 * Runs small shell scripts through ProcessCommandRunner to pin down what a caller gets back from a
 * finished, failed or missing program, and drives retry_until_ok with a counted operation. The
 * runner cases are rows of a table: a script body, its arguments and input go in, and either the
 * exact output or the exact error text must come out. The retry cases need no process, only
 * counters that the two callbacks fill.
 */
#include "quorvel/sys/system_commands.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace quorvel::sys {
namespace {

// A program of the test's own that prints what it is told to, as the system's tools do.
std::filesystem::path script(const base::testing::TempFolder& folder, const std::string& body) {
  // The same path is written anew for each case. The stream is a temporary, closed at the end of
  // its statement, which matters because Linux refuses to execute a file that is still open for
  // writing.
  const std::filesystem::path path = folder.path() / "tool";
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(ProcessCommandRunner, GivesTheOutputOrNamesTheWholeCommandWithWhatItPrinted) {
  base::testing::TempFolder folder;
  // A row without `output` expects a failure. Its text leaves out the path, which is known only
  // once the temporary folder exists.
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> arguments;
    std::string input;
    std::optional<std::string> output;
    std::string failure; // after the path
  };
  // In the last row the script prints the single byte 0xE9, which is not valid UTF-8 there; it
  // comes back as the three bytes EF BF BD, the replacement character.
  const Case cases[] = {
      {"the whole output, not trimmed", "printf ' a\\n b \\n'", {}, "", " a\n b \n", ""},
      {"arguments arrive one by one, never through a shell",
       "for a in \"$@\"; do printf '[%s]' \"$a\"; done",
       {"two words", "$(id)", "a;b"},
       "",
       "[two words][$(id)][a;b]",
       ""},
      {"input on standard input, which ends",
       "cat; echo end",
       {},
       "table inet quorvel\n",
       "table inet quorvel\nend\n",
       ""},
      {"no input reads as an empty one", "cat; echo end", {}, "", "end\n", ""},
      {"standard error, trimmed",
       "echo out; echo '  no such table  ' >&2; exit 1",
       {"-j", "list", "chain"},
       "",
       std::nullopt,
       " -j list chain: no such table"},
      {"standard output when standard error is empty",
       "echo '  only out '; exit 3",
       {"x"},
       "",
       std::nullopt,
       " x: only out"},
      {"nothing printed at all", "exit 1", {"y"}, "", std::nullopt, " y: "},
      {"bytes that are not UTF-8", "printf 'caf\\351\\n'", {}, "", "caf\xef\xbf\xbd\n", ""},
  };
  ProcessCommandRunner runner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path tool = script(folder, c.body);
    auto ran = runner.run({tool, c.arguments, c.input});
    if (c.output) {
      ASSERT_TRUE(ran) << ran.error().chain_text();
      EXPECT_EQ(*ran, *c.output);
    } else {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().chain_text(), tool.string() + c.failure);
    }
  }
}

TEST(ProcessCommandRunner, AProgramThatIsNotThereCannotBeRun) {
  ProcessCommandRunner runner;
  auto missing = runner.run({"/usr/sbin/no-such-tool", {"list"}, ""});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), base::ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), "running /usr/sbin/no-such-tool");
  // Never looked up on the search path.
  auto relative = runner.run({"nft", {"list", "ruleset"}, ""});
  // A bare name is refused as invalid input, which differs from the NotFound of an absolute path
  // with no file behind it.
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().kind(), base::ErrorKind::InvalidInput);
  EXPECT_EQ(relative.error().message(), "running nft");
}

TEST(RetryUntilOk, TriesAtMostTheGivenNumberOfTimes) {
  struct Case {
    const char* name;
    unsigned tries;
    unsigned succeeds_at; // 0: never
    unsigned want_runs;
    std::vector<unsigned> want_retries;
    bool want_ok;
  };
  // The retry callback runs between two runs, not after the last: four failing tries give four
  // runs but the numbers 1, 2 and 3. Zero tries count as one.
  const Case cases[] = {
      {"no tries still runs once", 0, 0, 1, {}, false},
      {"one try", 1, 0, 1, {}, false},
      {"success at the third run", 40, 3, 3, {1, 2}, true},
      {"never", 4, 0, 4, {1, 2, 3}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned runs = 0;
    std::vector<unsigned> retries;
    auto outcome = retry_until_ok(
        c.tries, std::chrono::milliseconds(0),
        [&]() -> base::Result<void> {
          ++runs;
          // The count is at least 1 here, so a `succeeds_at` of 0 never matches.
          if (runs == c.succeeds_at) {
            return base::ok();
          }
          return base::Error("not yet " + std::to_string(runs));
        },
        [&](unsigned number, const base::Error&) { retries.push_back(number); });
    EXPECT_EQ(runs, c.want_runs);
    EXPECT_EQ(retries, c.want_retries);
    EXPECT_EQ(outcome.has_value(), c.want_ok);
    if (!c.want_ok) {
      // The error handed back is that of the last run, so "never" ends with "not yet 4".
      EXPECT_EQ(outcome.error().message(), "not yet " + std::to_string(c.want_runs));
    }
  }
}

} // namespace
} // namespace quorvel::sys

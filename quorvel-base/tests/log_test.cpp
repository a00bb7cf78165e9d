/*
 * Checks the log filter, the escaping of outside text in log lines and the start of a line.
 * Filters are first tested as values, then as the one filter of the process that loggers on every
 * thread consult. The line tests capture standard error and compare what follows the time stamp.
 * Filter and setup are process-wide, so tests that change them put an error-level filter back at
 * the end.
 */
#include "quorvel/base/log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::base::log {
namespace {

// A target covers names that continue with ::, not names that merely begin with the same letters:
// quorvel_controlx falls back to the bare error level. Coverage runs downwards only, so quorveld
// gains nothing from the entry for quorveld::shell.
TEST(LogFilter, TargetLevelsCoverTheirChildren) {
  Filter filter = Filter::parse("error,quorvel_control=info,quorveld::shell=debug").value();
  struct Case {
    std::string_view target;
    Level level;
  } cases[] = {
      {"quorvel_control", Level::Info},   {"quorvel_control::watch", Level::Info},
      {"quorvel_controlx", Level::Error}, {"quorveld", Level::Error},
      {"quorveld::shell", Level::Debug},  {"quorveld::shell::pty", Level::Debug},
      {"quorvel_relay", Level::Error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(filter.level_for(c.target), c.level);
  }
  EXPECT_TRUE(filter.allows("quorvel_control::watch", Level::Warn));
  EXPECT_FALSE(filter.allows("quorvel_control::watch", Level::Debug));
}

TEST(LogFilter, MostSpecificTargetWinsWhateverTheOrder) {
  // Both entries cover quorveld::shell::pty, and the longer one wins though it comes first. The
  // blank after the comma is ignored.
  Filter filter = Filter::parse("quorveld::shell=trace, quorveld=warn").value();
  EXPECT_EQ(filter.level_for("quorveld::shell::pty"), Level::Trace);
  EXPECT_EQ(filter.level_for("quorveld::files"), Level::Warn);
}

TEST(LogFilter, BareTargetEnablesEverythingAndLaterItemsReplaceEarlier) {
  // An item without an equals sign is a level if it names one, like info, and otherwise a target
  // with everything enabled, down to trace. Of the two quorvel_net items the later one, off, holds
  // and stops even errors.
  Filter filter = Filter::parse("quorvel_relay,info,quorvel_net=debug,quorvel_net=off").value();
  EXPECT_EQ(filter.level_for("quorvel_relay"), Level::Trace);
  EXPECT_EQ(filter.level_for("elsewhere"), Level::Info);
  EXPECT_FALSE(filter.allows("quorvel_net", Level::Error));
}

TEST(LogFilter, RefusesUnknownItems) {
  // In turn: an unknown level, a blank inside a target and a missing target.
  for (std::string_view text : {"quorvel=loud", "a b=info", "=info"}) {
    SCOPED_TRACE(text);
    Result<Filter> filter = Filter::parse(text);
    ASSERT_FALSE(filter);
    EXPECT_EQ(filter.error().kind(), ErrorKind::InvalidInput);
  }
}

// One talkative target is enough to lower the result, even when the bare level is off. An empty
// text counts as error, the level used when no item sets one.
TEST(LogFilter, TheLowestLevelIsThatOfTheMostTalkativeTarget) {
  struct Case {
    std::string_view text;
    Level lowest;
  } cases[] = {
      {"", Level::Error},
      {"warn", Level::Warn},
      {"error,quorvel_control=info", Level::Info},
      {"off,quorveld::shell=debug,quorvel_net=warn", Level::Debug},
      {"info,quorvel_relay", Level::Trace},
      {"off", Level::Off},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Filter::parse(c.text).value().lowest_level(), c.lowest);
  }
}

// Puts the filter of the other tests back when a test that replaces it ends.
class ProcessFilter : public ::testing::Test {
protected:
  // Runs even after a failed ASSERT, so a test's filter cannot reach the tests after it.
  void TearDown() override { set_filter(Filter::parse("error").value()); }
};

TEST_F(ProcessFilter, EnabledFollowsEachNewFilterForEveryTarget) {
  set_filter(Filter::parse("error,quorvel::transport=debug").value());
  EXPECT_FALSE(enabled("quorvel::transport", Level::Trace));
  EXPECT_TRUE(enabled("quorvel::transport::router", Level::Debug));
  EXPECT_FALSE(enabled("quorvel::mesh", Level::Debug));
  EXPECT_TRUE(enabled("quorvel::mesh", Level::Error));
  // The new filter replaces the old one whole: transport loses its debug entry and falls to off.
  set_filter(Filter::parse("off,quorvel::mesh=trace").value());
  EXPECT_TRUE(enabled("quorvel::mesh", Level::Trace));
  EXPECT_FALSE(enabled("quorvel::transport", Level::Error));
  // Off is no level an event can have, so it is refused even for a target that allows trace.
  EXPECT_FALSE(enabled("quorvel::mesh", Level::Off));
}

TEST_F(ProcessFilter, FiltersCanBeReplacedWhileOtherThreadsLog) {
  // For the thread sanitizer: readers on several threads while the filter changes.
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  // Only gives the result of enabled a use; its value depends on timing and is not checked.
  std::atomic<std::size_t> passed{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      Logger logger("quorvel::transport");
      while (!stop.load()) {
        passed += enabled(logger.target(), Level::Debug) ? 1 : 0;
        // Neither filter set below allows trace, so the readers keep consulting the filter without
        // writing lines.
        logger.trace("not written {}", 1);
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    set_filter(Filter::parse(round % 2 == 0 ? "error,quorvel::transport=debug" : "error").value());
  }
  // The threads hold references to locals of this test, so they must be stopped and joined before
  // it returns.
  stop = true;
  for (std::thread& reader : readers) {
    reader.join();
  }
  // The last round, 199, is odd and left plain error, so the debug entry has to be set again to be
  // seen.
  set_filter(Filter::parse("error,quorvel::transport=debug").value());
  EXPECT_TRUE(enabled("quorvel::transport", Level::Debug));
}

TEST_F(ProcessFilter, OutsideTextInMessagesAndFieldsStaysOnTheEventsLine) {
  // To standard error, whatever SPDLOG_LEVEL says.
  init(LogSetup{"error"});
  // Comes after init, which is given a default filter of its own; at the error level the info
  // events below would not be written.
  set_filter(Filter::parse("error,quorvel::test=info").value());
  // Line breaks, controls and the line separator turn into visible escapes, so one event remains
  // one line. In a message, backslashes are not doubled and bytes that are not UTF-8 pass as they
  // are.
  struct Case {
    std::string_view name;
    std::string message;
    std::string field;
    std::string_view want;
  } cases[] = {
      {"a forged line", "stored path=inj\n2026-12-27T21:00:00.000Z WARN quorveld: FORGED", "5",
       "INFO quorvel::test: stored path=inj\\n2026-12-27T21:00:00.000Z WARN quorveld: FORGED "
       "peer=5\n"},
      {"a carriage return in a field", "stored", "a\rb", "INFO quorvel::test: stored peer=a\\rb\n"},
      {"terminal escapes and other controls", "name=\x1b[2J\x07\t\xc2\x85", "\x7f",
       "INFO quorvel::test: name=\\u{1b}[2J\\u{7}\\t\\u{85} peer=\\u{7f}\n"},
      {"a line separator", "a\u2028b", "x", "INFO quorvel::test: a\\u{2028}b peer=x\n"},
      {"backslashes and bad bytes as they are", "C:\\dir\xff", "x",
       "INFO quorvel::test: C:\\dir\xff peer=x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    // The outside text is an argument, not the format string, where braces in it would be taken
    // for placeholders.
    Logger("quorvel::test").with("peer", c.field).info("{}", c.message);
    const std::string line = ::testing::internal::GetCapturedStderr();
    // After the time stamp: "2026-12-18T19:20:08.123Z ".
    ASSERT_GT(line.size(), 25u);
    // The stamp has 24 characters and a blank follows, so the fixed text begins at 25. The length
    // is asserted first because substr throws when the start lies past the end.
    EXPECT_EQ(line.substr(25), c.want);
  }
}

// A blank, an equals sign or a quote of either kind makes a value quoted, so it cannot pass for a
// further field. Inside quotes, double quotes and backslashes get a backslash in front. A value
// that is already one well-formed quoted text stays as it is, but "x" peer="y" has bare quotes in
// the middle and is quoted anew.
TEST_F(ProcessFilter, FieldValuesThatCouldReadAsMoreFieldsAreQuoted) {
  init(LogSetup{"error"});
  set_filter(Filter::parse("error,quorvel::test=info").value());
  struct Case {
    std::string_view name;
    std::string value;
    std::string_view want;
  } cases[] = {
      {"a plain value as it is", "report.pdf", "file=report.pdf peer=5"},
      {"a space and a forged field", "a.txt peer=deadbeef", "file=\"a.txt peer=deadbeef\" peer=5"},
      {"an equals sign alone", "peer=deadbeef", "file=\"peer=deadbeef\" peer=5"},
      {"a double quote", "say\"hi", "file=\"say\\\"hi\" peer=5"},
      {"a single quote", "Bob's", "file=\"Bob's\" peer=5"},
      {"a quoted value closed early", "x\" peer=\"y", "file=\"x\\\" peer=\\\"y\" peer=5"},
      {"backslashes inside quotes doubled", "C:\\my dir", "file=\"C:\\\\my dir\" peer=5"},
      {"a line break still escaped", "a\nb c", "file=\"a\\nb c\" peer=5"},
      {"a value quoted already as it is", "\"a b\\\"c\"", "file=\"a b\\\"c\" peer=5"},
      {"quotes that only look like one value", "\"x\" peer=\"y\"",
       "file=\"\\\"x\\\" peer=\\\"y\\\"\" peer=5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    // The genuine peer field follows the file field, so each row shows where the value ends.
    Logger("quorvel::test").with("file", c.value).with("peer", "5").info("stored");
    const std::string line = ::testing::internal::GetCapturedStderr();
    ASSERT_GT(line.size(), 25u);
    EXPECT_EQ(line.substr(25), fmt::format("INFO quorvel::test: stored {}\n", c.want));
  }
}

// The failure path begins its lines by itself, without the sinks; they must read alike.
TEST(LineStart, ReadsAsTheSinksBeginTheirLinesInBothFormats) {
  using namespace std::chrono;
  // The last microsecond of a leap day shows that the fraction is cut, not rounded: rounding
  // .999999 to three digits would carry into 1 March.
  const auto leap_night =
      sys_days{2024y / February / 29} + 23h + 59min + 59s + microseconds(999'999);
  // Needs leading zeros in the six-digit fraction. Its Info level also shows the aligned format
  // padding the name to five characters.
  const auto first_microsecond = sys_days{1970y / January / 1} + microseconds(1);
  struct Case {
    LineFormat format;
    Level level;
    system_clock::time_point at;
    std::string_view want;
  } cases[] = {
      {LineFormat::Standard, Level::Error, leap_night,
       "2024-02-29T23:59:59.999Z ERROR quorvel::test: "},
      {LineFormat::Aligned, Level::Error, leap_night,
       "2024-02-29T23:59:59.999999Z ERROR quorvel::test: "},
      {LineFormat::Aligned, Level::Info, first_microsecond,
       "1970-01-01T00:00:00.000001Z  INFO quorvel::test: "},
  };
  // The line written below carries the current time, unknown to the test. With every digit turned
  // into 0 on both sides, only the shape is compared.
  const auto digits_as_zero = [](std::string text) {
    std::replace_if(text.begin(), text.end(), [](char c) { return c >= '1' && c <= '9'; }, '0');
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // format_line_start is not told a format, so it has to follow the one set here, as the sinks
    // do.
    init(LogSetup{.default_filter = "info", .format = c.format});
    std::array<char, 128> room{};
    const std::size_t length = format_line_start(room, c.level, "quorvel::test", c.at);
    EXPECT_EQ(std::string_view(room.data(), length), c.want);
    // With too little room the start is cut off, and the number of characters that fitted is
    // returned.
    EXPECT_EQ(format_line_start(std::span(room).first(10), c.level, "quorvel::test", c.at), 10u);

    ::testing::internal::CaptureStderr();
    write(c.level, "quorvel::test", "written");
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(digits_as_zero(line), digits_as_zero(std::string(c.want) + "written\n"));
  }
  // Later tests expect the error level, and the format goes back to the setup's default.
  init(LogSetup{.default_filter = "error"});
}

} // namespace
} // namespace quorvel::base::log

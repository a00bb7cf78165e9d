/*
 * Checks the words, numbers and line heights of the activity view as plain values, without drawing
 * anything. The functions under test take what they need as arguments, today's date included, so
 * the expected texts can be written out as literals. One log check value feeds several of them:
 * its title, its summary, the failures listed against records and the state of its notice must
 * agree with each other.
 */
#include "quorvel/desktop/activity/activity_texts.h"

#include "quorvel/desktop/kit/choice_lists.h"

#include "activity_fixture.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

// The time is fixed at 14:05. Day headings must not depend on it, and the log check summary prints
// it.
LocalTime date(std::int64_t year, unsigned month, unsigned day) {
  return {.year = year, .month = month, .day = day, .hour = 14, .minute = 5};
}

TEST(DayHeadingText, TodayYesterdayAndOtherDays) {
  const LocalTime today = date(2026, 3, 4);
  struct Case {
    LocalTime day;
    std::string text;
  };
  for (const Case& c : {
           // The year is added when it differs from today's, as for 3 March 2025. The 1969 case
           // lies before the Unix epoch, so the weekday must also come out right for a negative
           // day count.
           Case{date(2026, 3, 4), "Today"},
           Case{date(2026, 3, 3), "Yesterday"},
           Case{date(2026, 3, 2), "Monday, 2 March"},
           Case{date(2025, 3, 3), "Monday, 3 March 2025"},
           Case{date(1969, 12, 31), "Wednesday, 31 December 1969"},
       }) {
    EXPECT_EQ(day_heading_text(c.day, today), c.text);
  }
  // Across a year's end, the day before is still "Yesterday".
  EXPECT_EQ(day_heading_text(date(2025, 12, 31), date(2026, 1, 1)), "Yesterday");
  // The heading is 90 days back but in the same year, so it still goes without a year.
  EXPECT_EQ(day_heading_text(date(2026, 3, 3), date(2026, 6, 1)), "Tuesday, 3 March");
}

TEST(ActivityTimes, ExactUtcOnHoverAndShortLocalForms) {
  EXPECT_EQ(exact_utc_time(0), "1970-01-01 00:00:00.000 UTC");
  // The last three digits, 089, are the milliseconds and keep their leading zero.
  EXPECT_EQ(exact_utc_time(1'772'600'767'089), "2026-03-04 05:06:07.089 UTC");
  const LocalTime time{.year = 2026, .month = 3, .day = 7, .hour = 4, .minute = 5, .second = 9};
  // Hours, minutes and seconds are padded to two digits, the day is not.
  EXPECT_EQ(short_local_time(time), "7 Mar 04:05:09");
  EXPECT_EQ(cleared_time_text(time), "7 Mar at 04:05");
  EXPECT_EQ(day_month_time(time), "7 Mar 04:05");
}

TEST(ActivityRowPieces, LineBreaksNotesAndTheObjectsBudget) {
  // The line break, the carriage return and the tab turn into one space each, so "\r\t" leaves
  // two.
  EXPECT_EQ(flatten_line_breaks("a\nb\r\tc d"), "a b  c d");
  EXPECT_EQ(first_line("exit 1\r\nmore"), "exit 1");
  EXPECT_EQ(first_line("one\nline"), "one");
  // A carriage return is dropped as part of "\r\n", as in "exit 1" above. With no line feed after
  // it, it stays.
  EXPECT_EQ(first_line("ends in\r"), "ends in\r");
  // The limit leaves out the ellipsis: three characters are kept and the mark is added. A text of
  // exactly three stays unmarked.
  EXPECT_EQ(cut_to_characters("abcdef", 3), "abc\u2026");
  EXPECT_EQ(cut_to_characters("abc", 3), "abc");
  // The limit counts characters, not bytes. Each of these letters takes two bytes in UTF-8, so a
  // cut after two bytes would keep one of them.
  EXPECT_EQ(cut_to_characters("\u00e9\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\u2026");
  EXPECT_EQ(object_budget(1000), 84u);
  // The budget does not shrink in proportion: a tenth of 84 would be 8, but a width of 100 still
  // gets 15.
  EXPECT_EQ(object_budget(100), 15u);
}

TEST(ActivityLineHeight, OpenRecordsCountTheirDetail) {
  ActivityModel model;
  model.items = {testing::activity_item(5, 0), testing::activity_item(6, 0)};
  model.open_ids = {5, 6};
  model.detail_heights = {{6, 100.0f}};
  EXPECT_EQ(activity_line_height(DayHeading{}, model), 38.0f);
  // RecordLine holds an index into items, so 0 is the record with id 5. It is open but has no
  // measured detail height, and 230 is used in its place: 38 + 230 = 268. Record 6 has a measured
  // one: 38 + 100 = 138.
  EXPECT_EQ(activity_line_height(RecordLine{0}, model), 268.0f);
  EXPECT_EQ(activity_line_height(RecordLine{1}, model), 138.0f);
  model.open_ids.clear();
  // The measured height is still in the map, but a closed record does not count it.
  EXPECT_EQ(activity_line_height(RecordLine{1}, model), 38.0f);
}

TEST(LogCheckWords, TitleBarAndSummaryByState) {
  EXPECT_EQ(log_check_title(LogCheckChecking{}),
            (LogCheckTitle{kit::IconKind::Shield, "Checking the whole log"}));
  EXPECT_EQ(log_check_title(LogCheckFailed{"no connection"}),
            (LogCheckTitle{kit::IconKind::Warning, "The check did not finish"}));
  LogCheckDone done{.result = {.sources = {{"nas", 1}}, .records = 1},
                    .checked_at = date(2026, 3, 4)};
  EXPECT_EQ(log_check_title(done), (LogCheckTitle{kit::IconKind::Shield, "The log is intact"}));
  EXPECT_EQ(log_check_summary(done), "1 record from 1 source, checked on this computer at 14:05. "
                                     "Every record is signed by the machine that wrote it, and "
                                     "none are missing.");
  done.result.problems = {{"nas", "x", 3, 1, 0}, {"control", "y", 0, 2, 0}};
  done.result.records = 2;
  EXPECT_EQ(log_check_title(done),
            (LogCheckTitle{kit::IconKind::Warning, "The log failed the check: 2 problems"}));
  // With problems present the sentence about signatures and missing records must go. The source
  // count stays at 1 because it is taken from sources, not from the machines named in the
  // problems.
  EXPECT_EQ(log_check_summary(done), "2 records from 1 source, checked on this computer at 14:05.");
  // Only problems of a record are listed against it.
  EXPECT_EQ(check_failures_of(done.result), (CheckFailures{{3, "x"}}));

  // With a total of 0 the result is a fixed 0.02 instead of 0 / 0. At the other end 2000 of 1000
  // is held at 1.
  EXPECT_FLOAT_EQ(log_check_fraction(0, 0), 0.02f);
  EXPECT_FLOAT_EQ(log_check_fraction(500, 1000), 0.5f);
  EXPECT_FLOAT_EQ(log_check_fraction(2000, 1000), 1.0f);
  const std::vector<std::pair<std::string, std::uint64_t>> sources{{"control", 3}, {"nas", 1}};
  EXPECT_EQ(list_check_sources(sources),
            (std::vector<std::string>{"Network changes: 3", "nas: 1"}));
}

TEST(ActivityCounts, LoadingAndLoadOlderLines) {
  EXPECT_EQ(search_progress_text(0), "Searching. 0 records checked so far.");
  EXPECT_EQ(search_progress_text(1), "Searching. 1 record checked so far.");
  EXPECT_EQ(search_progress_text(2), "Searching. 2 records checked so far.");
  // The line under the list: the held records while an older read runs, the matching ones
  // once nothing older is left (a cursor below 2), else the page the button asks for.
  EXPECT_EQ(older_activity_list(true, 500, 1, 0),
            (OlderActivityList{.loading_older = true, .next = 500, .fetch_count = 1}));
  // The third argument comes back as fetch_count and the fourth as read_count. A cursor of 1 is
  // not passed on in next, while the 500 further down is.
  EXPECT_EQ(older_activity_list(false, 1, 40, 12),
            (OlderActivityList{.read_count = 12, .fetch_count = 40}));
  EXPECT_EQ(older_activity_list(false, 0, 0, 0), OlderActivityList{});
  EXPECT_EQ(older_activity_list(false, 500, 40, 0),
            (OlderActivityList{.next = 500, .fetch_count = 40}));
}

TEST(LogCheckWords, TheNoticesButtonsFollowTheCheck) {
  struct Case {
    const char* what;
    LogCheck check;
    LogCheckNotice notice;
  };
  LogCheckDone clean;
  LogCheckDone wrong;
  // The fourth numbers add up to 3, so the expected 2 below shows that the notice counts the
  // entries.
  wrong.result.problems = {{"nas", "x", 3, 1, 0}, {"nas", "y", 0, 2, 0}};
  const Case cases[] = {
      {"running", LogCheckChecking{}, LogCheckRunning{}},
      {"clean", clean, LogCheckFinished{0}},
      {"two problems", wrong, LogCheckFinished{2}},
      {"did not finish", LogCheckFailed{"no connection"}, LogCheckUnfinished{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LogCheckNotice notice = log_check_notice(c.check);
    // This must stop the case on a mismatch, because std::get below throws when the expected
    // notice holds another state.
    ASSERT_EQ(notice.index(), c.notice.index());
    if (const auto* finished = std::get_if<LogCheckFinished>(&notice)) {
      EXPECT_EQ(finished->bad_records, std::get<LogCheckFinished>(c.notice).bad_records);
    }
  }
}

TEST(RetentionChoices, TheFixedFourAndTheCurrentDaysWhenOther) {
  using Choices = std::vector<std::pair<std::uint32_t, std::string>>;
  const auto retention_choices = [](std::uint32_t current) {
    Choices choices;
    for (const auto& item : kit::activity_keep_items(current)) {
      choices.emplace_back(item.value, item.label);
    }
    return choices;
  };
  const Choices fixed{
      {0, "Keep forever"}, {30, "Keep 30 days"}, {90, "Keep 90 days"}, {365, "Keep a year"}};
  EXPECT_EQ(retention_choices(30), fixed);
  Choices seven = fixed;
  // A value outside the fixed four goes to the end, not into numeric order: 7 follows 365.
  seven.emplace_back(7, "Keep 7 days");
  EXPECT_EQ(retention_choices(7), seven);
  EXPECT_EQ(retention_choices(1).back().second, "Keep 1 day");
}

} // namespace
} // namespace quorvel::desktop

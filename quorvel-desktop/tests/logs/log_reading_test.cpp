/*
 * Checks how log files are listed, read from their end, ordered and put into words. The reading
 * tests use real files in a temporary folder and set the change times themselves, so the order
 * does not depend on how fast the files were written. list_app_log_files only names paths, and
 * read_log_entries then opens them and drops what it cannot read. The tests of wording and line
 * splitting touch no disk.
 */
#include "quorvel/desktop/logs/log_reading.h"

#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/base/testing/text_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using base::testing::TempFolder;
using base::testing::write_text;

// `lines` and `bytes` are both upper limits. Most cases give one of them plenty of room, such as
// 10 lines or 100 bytes, so that the other decides.
struct TailCase {
  std::string what;
  std::string file;
  std::uint32_t lines;
  std::size_t bytes;
  std::string expected;
};

TEST(ReadLogTail, KeepsTheLastWholeLinesWithinTheByteLimit) {
  // In the 19 bytes of "first\nsecond\nthird\n" the last 15 begin at the "t" of "first", and that
  // rest of a line is dropped. In "aaaa\nbbbb\ncccc" the last 10 of 14 begin at the line feed
  // itself, so dropping up to the first line feed loses nothing of "bbbb". Each of the two bad
  // bytes becomes its own U+FFFD, three bytes long in UTF-8.
  const TailCase cases[] = {
      {"a final line feed opens no line", "one\ntwo\n", 10, 100, "one\ntwo"},
      {"carriage returns end no line", "one\r\ntwo\r\n", 10, 100, "one\ntwo"},
      {"only the last lines", "a\nb\nc\nd", 2, 100, "c\nd"},
      {"empty lines in between stay", "a\n\nb\n", 10, 100, "a\n\nb"},
      {"a read inside the file drops the cut line", "first\nsecond\nthird\n", 10, 15,
       "second\nthird"},
      {"a cut just before a line feed keeps the line after it", "aaaa\nbbbb\ncccc", 10, 10,
       "bbbb\ncccc"},
      {"a cut without any line feed leaves nothing", "abcdefghijklmnop", 10, 8, ""},
      {"bytes that are no UTF-8 read as U+FFFD", "ok \xff\xfe\n", 10, 100,
       "ok \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"an empty file", "", 10, 100, ""},
  };
  TempFolder folder;
  for (const TailCase& c : cases) {
    const fs::path path = folder.path() / "app.log";
    write_text(path, c.file);
    base::Result<std::string> tail = read_log_tail(path, c.lines, c.bytes);
    ASSERT_TRUE(tail) << c.what;
    EXPECT_EQ(*tail, c.expected) << c.what;
  }
}

TEST(ReadLogTail, ReadsAFileOfExactlyTheLimitWholeAndCutsOneByteMore) {
  TempFolder folder;
  const fs::path path = folder.path() / "app.log";
  // "head\n" takes 5 bytes and the last line feed 1, so the file comes to exactly LOG_TAIL_BYTES.
  const std::string rest(LOG_TAIL_BYTES - 6, 'x');
  write_text(path, "head\n" + rest + "\n");
  ASSERT_EQ(fs::file_size(path), LOG_TAIL_BYTES);
  EXPECT_EQ(*read_log_tail(path, LOG_LINES_SHOWN, LOG_TAIL_BYTES), "head\n" + rest);

  // Now the last LOG_TAIL_BYTES bytes begin at "ead\n". The first line is cut, so it goes as a
  // whole.
  write_text(path, "head\n" + rest + "y\n");
  EXPECT_EQ(*read_log_tail(path, LOG_LINES_SHOWN, LOG_TAIL_BYTES), rest + "y");
}

TEST(ReadLogTail, RefusesWhatIsNoPlainFile) {
  TempFolder folder;
  write_text(folder.path() / "real.log", "secret\n");
  // The target is a readable file in the same folder, so the refusal can only come from the link
  // itself.
  fs::create_symlink(folder.path() / "real.log", folder.path() / "app.log");
  fs::create_directory(folder.path() / "folder.log");
  for (const char* name : {"app.log", "folder.log", "missing.log"}) {
    EXPECT_FALSE(read_log_tail(folder.path() / name, 10, 100)) << name;
  }
}

TEST(AppLogFiles, AreTheCurrentLogAndTheOlderOneBesideIt) {
  // No test creates these paths, yet both entries come back: the list says where logs belong, not
  // that they exist.
  const std::vector<sys::LogFile> logs = list_app_log_files("/state/logs/app.log");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].name, "app");
  EXPECT_EQ(logs[0].path, fs::path("/state/logs/app.log"));
  EXPECT_EQ(logs[1].name, "app (older)");
  EXPECT_EQ(logs[1].path, fs::path("/state/logs/app.old.log"));
}

// The file clock may count from another epoch than 1970, so the time is converted first. Negative
// seconds give a time before 1970.
void set_changed(const fs::path& path, std::chrono::seconds since_1970) {
  const auto when = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(since_1970));
  fs::last_write_time(path, when);
}

TEST(ReadLogEntries, LeavesOutWhatCannotBeReadAndPutsTheLastChangedFirst) {
  TempFolder folder;
  const fs::path logs = folder.path() / "logs";
  fs::create_directory(logs);
  write_text(logs / "app.log", "older line\n");
  write_text(logs / "app.old.log", "newer line\n");
  set_changed(logs / "app.log", std::chrono::seconds(1'700'000'000));
  // The file listed second gets the later time, so the expected order can only come from the times
  // and not from the list.
  set_changed(logs / "app.old.log", std::chrono::seconds(1'800'000'000));
  write_text(folder.path() / "elsewhere.log", "not offered\n");
  // The target can be read and lies outside the logs folder; its text must not appear among the
  // entries.
  fs::create_symlink(folder.path() / "elsewhere.log", logs / "linked.log");

  std::vector<sys::LogFile> list = list_app_log_files(logs / "app.log");
  // Neither this entry nor the linked one makes the call fail: they are simply absent from the
  // result.
  list.push_back(sys::LogFile{"missing", logs / "missing.log"});
  list.push_back(sys::LogFile{"linked", logs / "linked.log"});
  const std::vector<proto::LogFile> entries = read_log_entries(list, LOG_LINES_SHOWN);

  ASSERT_EQ(entries.size(), 2u);
  // The size counts the file's bytes with the line feed, 10 + 1, while the text comes without it.
  // The time is in milliseconds, 1000 times the seconds set above.
  EXPECT_EQ(entries[0], (proto::LogFile{.name = "app (older)",
                                        .path = (logs / "app.old.log").string(),
                                        .size = 11,
                                        .modified = 1'800'000'000'000,
                                        .text = "newer line"}));
  EXPECT_EQ(entries[1].name, "app");
  EXPECT_EQ(entries[1].modified, 1'700'000'000'000u);
}

TEST(ReadLogEntries, PutsLogsWithoutATimeAfterTheOthersInTheirOrder) {
  TempFolder folder;
  const fs::path logs = folder.path() / "logs";
  fs::create_directory(logs);
  for (const char* name : {"a.log", "b.log", "c.log"}) {
    write_text(logs / name, "line\n");
  }
  // Times before 1970 are read as no time. Of these two, "b" changed later but still comes after
  // "a", because logs without a time keep the order of the list.
  set_changed(logs / "a.log", std::chrono::seconds(-100));
  set_changed(logs / "b.log", std::chrono::seconds(-50));
  set_changed(logs / "c.log", std::chrono::seconds(5));
  const std::vector<sys::LogFile> list = {
      {"a", logs / "a.log"}, {"b", logs / "b.log"}, {"c", logs / "c.log"}};
  const std::vector<proto::LogFile> entries = read_log_entries(list, 10);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "c");
  EXPECT_EQ(entries[1].name, "a");
  EXPECT_EQ(entries[2].name, "b");
  EXPECT_FALSE(entries[1].modified);
}

TEST(DescribeLogFile, WordsTheSizeInThousands) {
  // Each unit is 1000 of the one before, with one decimal from KB on, so 1550 gives 1.6 KB. TB is
  // the largest unit, so 5'000'000'000'000'000 stays at 5000.0 TB.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 KB"},
      {1550, "1.6 KB"},
      {2'500'000, "2.5 MB"},
      {7'000'000'000, "7.0 GB"},
      {3'200'000'000'000, "3.2 TB"},
      {5'000'000'000'000'000, "5000.0 TB"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(describe_log_size(bytes), text) << bytes;
  }
}

TEST(DescribeLogFile, NamesThePathTheSizeAndTheChangeWhenKnown) {
  // `modified` is left unset, so the first description ends after the size.
  proto::LogFile file{.name = "app", .path = "/s/logs/app.log", .size = 812};
  EXPECT_EQ(describe_log_file(file), "/s/logs/app.log · 812 B");
  file.modified = 1'700'000'000'000;
  const std::string line = describe_log_file(file);
  // This time is 2023-11-14 22:13 in UTC and already the 15th in zones further east, so the
  // comparison stops at the first digit of the day. The length check below covers the rest.
  EXPECT_TRUE(line.starts_with("/s/logs/app.log · 812 B · changed 2023-11-1")) << line;
  EXPECT_EQ(line.size(), std::string("/s/logs/app.log · 812 B · changed 2023-11-14 22:13").size());
}

TEST(SplitLogLines, SplitsAtLineFeedsWithoutTheCarriageReturns) {
  // A line feed ends a line and opens none by itself, so "\n\n" is two empty lines and an empty
  // text has no line.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},           {"one", {"one"}},
      {"one\n", {"one"}}, {"one\r\ntwo", {"one", "two"}},
      {"\n\n", {"", ""}}, {"a\n\nb", {"a", "", "b"}},
  };
  for (const auto& [text, expected] : cases) {
    std::vector<std::string> seen;
    for (const LogLine& line : split_log_lines(text)) {
      // A line is a place in the text and not a copy. In "one\r\ntwo" the lines are start 0,
      // length 3 and start 5, length 3, which leaves out the carriage return.
      seen.push_back(text.substr(line.start, line.length));
    }
    EXPECT_EQ(seen, expected) << text;
  }
}

} // namespace
} // namespace quorvel::desktop

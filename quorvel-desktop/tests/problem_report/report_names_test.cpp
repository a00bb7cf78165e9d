/*
 * Exercises a list of words, each with a kind, that is gathered from a session, kept in a file and
 * read back by the next start. Entries come in one at a time through `add_report_name` or from a
 * whole snapshot through `collect_report_names`, which also writes the file when the list has
 * grown. Three of the tests work in a temporary state folder and compare the list in memory with
 * the file, after damaging, removing or blocking that file. The list in memory is what the next
 * write takes its content from.
 */
#include "quorvel/desktop/problem_report/report_names.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorvel::desktop::report_names_test {
namespace {

namespace fs = std::filesystem;

// Sets the three fields that collecting turns into entries: `name` becomes a "device", `hostname`
// a "host" and `user` an "email". A `nullopt` user gives no email entry.
proto::Device device(std::string name, std::string host, std::optional<std::string> user) {
  proto::Device d;
  d.name = std::move(name);
  d.info.hostname = std::move(host);
  d.user = std::move(user);
  return d;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ReportNames, WhatIsAddedAndHowItIsKept) {
  struct Case {
    const char* name;
    std::string word;
    std::string kind;
    bool added;
  };
  const Case cases[] = {
      {"a device name", "ann-laptop", "device", true},
      {"the same word as a host", "ann-laptop", "host", true},
      {"the same pair again", "ann-laptop", "device", false},
      {"only spaces", "   \t", "device", false},
      {"empty", "", "name", false},
      {"spaces around are kept", "  Ann Lee ", "name", true},
      {"not UTF-8", "bad\xff", "device", false},
  };
  // One list goes through the cases in order: the third is refused because the first has already
  // added the same pair. Three cases add, which is the size checked after the loop.
  ReportNames names;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(add_report_name(names, c.word, c.kind), c.added);
  }
  EXPECT_EQ(names.entries.size(), 3u);
  EXPECT_TRUE(names.entries.contains(ReportName{"  Ann Lee ", "name"}));
}

TEST(ReportNames, CollectingWritesTheFileThatTheNextStartReads) {
  const base::testing::TempFolder state;
  // Reading a folder that has no file yet gives an empty list with its `path` already set, and
  // collecting later writes there.
  ReportNames names = read_report_names(state.path());
  EXPECT_TRUE(names.entries.empty());
  SessionState snapshot;
  snapshot.network_name = "Lee family";
  snapshot.devices = SharedList<proto::Device>(
      {device("desk", "desk.lan", std::nullopt), device("phone", "phone", "ann@example.com")});
  snapshot.this_device = device("ann-laptop", "ann-laptop.local", "ann@example.com");
  snapshot.devices_version = 1;
  const std::vector<std::string> saved{"build box"};
  collect_report_names(names, snapshot, saved);

  // The snapshot and the saved list offer ten pairs: one network name, two from "desk", three from
  // "phone", three from this device and "build box". The email comes twice and counts once, so
  // nine remain; "phone" stays twice because its kinds differ.
  const std::set<ReportName> expected{
      {"Lee family", "name"},       {"ann-laptop", "device"}, {"ann-laptop.local", "host"},
      {"ann@example.com", "email"}, {"build box", "device"},  {"desk", "device"},
      {"desk.lan", "host"},         {"phone", "device"},      {"phone", "host"},
  };
  EXPECT_EQ(names.entries, expected);
  EXPECT_EQ(read_report_names(state.path()).entries, expected);

  // A damaged file gives an empty list and is replaced by the next growth.
  std::ofstream(names.path) << "names = [[\"x\"]]";
  EXPECT_TRUE(read_report_names(state.path()).entries.empty());
  snapshot.devices_version = 2;
  snapshot.devices = SharedList<proto::Device>({device("new box", "", std::nullopt)});
  // The damaged file was read into another list, so `names` still holds its nine entries. "new
  // box" makes ten, and the whole set is written, not just the new word.
  collect_report_names(names, snapshot, saved);
  EXPECT_EQ(read_report_names(state.path()).entries.size(), expected.size() + 1);
}

TEST(ReportNames, AFullListTakesNoMoreAndLeavesTheFileAlone) {
  const base::testing::TempFolder state;
  ReportNames names = read_report_names(state.path());
  std::vector<std::string> saved;
  for (std::size_t i = 0; i < REPORT_NAMES_LIMIT; ++i) {
    saved.push_back("machine " + std::to_string(i));
  }
  collect_report_names(names, SessionState{}, saved);
  ASSERT_EQ(names.entries.size(), REPORT_NAMES_LIMIT);
  const std::string written = file_text(names.path);
  // With the file gone, its mere existence later tells whether the second call wrote. The text has
  // to be read before this, for the last check.
  fs::remove(names.path);

  saved.push_back("one more");
  collect_report_names(names, SessionState{}, saved);
  EXPECT_EQ(names.entries.size(), REPORT_NAMES_LIMIT);
  EXPECT_FALSE(fs::exists(names.path)) << "nothing grew, so nothing is written";
  EXPECT_EQ(read_report_names(state.path()).entries.size(), 0u);
  EXPECT_NE(written.find("\"machine 0\""), std::string::npos);
}

TEST(ReportNames, NamesThatCouldNotBeWrittenAreWrittenWithTheNextGrowth) {
  const base::testing::TempFolder state;
  ReportNames names = read_report_names(state.path());
  // A file where the folder should be: the write fails, the names stay in memory.
  std::ofstream(state.path() / "reports") << "";
  collect_report_names(names, SessionState{}, std::vector<std::string>{"desk"});
  EXPECT_EQ(names.entries.size(), 1u);
  fs::remove(state.path() / "reports");
  // "phone" is the growth that brings the write; "desk" is already in memory. The file must then
  // hold both, though the first attempt to write "desk" failed.
  collect_report_names(names, SessionState{}, std::vector<std::string>{"desk", "phone"});
  EXPECT_EQ(read_report_names(state.path()).entries, names.entries);
  EXPECT_EQ(names.entries.size(), 2u);
}

TEST(ReportNames, TheFileReaderRefusesWhatIsNotPairsOfWords) {
  struct Case {
    const char* text;
    bool reads;
    std::size_t count;
  };
  // A text without `names` reads as zero pairs, while a `names` of the wrong shape is refused as a
  // whole: one word, three words, or a number in place of the kind.
  const Case cases[] = {
      {"names = [[\"a\", \"device\"], [\"b\", \"host\"]]", true, 2},
      {"", true, 0},
      {"other = 1", true, 0},
      {"names = \"a\"", false, 0},
      {"names = [[\"a\"]]", false, 0},
      {"names = [[\"a\", 1]]", false, 0},
      {"names = [[\"a\", \"b\", \"c\"]]", false, 0},
      {"names = [", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_names_file(c.text);
    ASSERT_EQ(read.has_value(), c.reads);
    if (read) {
      EXPECT_EQ(read->size(), c.count);
    }
  }
}

} // namespace
} // namespace quorvel::desktop::report_names_test

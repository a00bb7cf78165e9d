/*
 * Checks that log files are measured, emptied and opened only when they are plain files reached
 * without a symbolic link. The fixture lays out a real log, a link to a file outside the log
 * folder and a link to a whole folder; later tests swap entries to act as another process would
 * between check and use. The 8 bytes of `secret`, which lies behind the links, show whether one
 * was followed.
 */
#include "quorvel/sys/log_files.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorvel::sys {
namespace {

namespace fs = std::filesystem;
using base::testing::TempFolder;

void write(const fs::path& path, std::string_view text) {
  std::ofstream(path) << text;
}

class LogFilesTest : public ::testing::Test {
protected:
  LogFilesTest() {
    fs::create_directories(logs_);
    write(logs_ / "agent.log", "started\n");
    write(elsewhere_ / "secret", "keep me\n");
    fs::create_directory(logs_ / "old");
    fs::create_symlink(elsewhere_ / "secret", logs_ / "linked.log");
    fs::create_directory_symlink(elsewhere_, folder_.path() / "linked-logs");
  }

  // Has to stay the first member: the two paths below are initialised from it, in declaration
  // order, before the constructor's body runs.
  TempFolder folder_;
  fs::path logs_ = folder_.path() / "logs";
  // The parent of the log folder itself, so `linked-logs/secret` and `secret` are one file.
  fs::path elsewhere_ = folder_.path();
};

TEST_F(LogFilesTest, OnlyAPlainFileReachedWithoutLinksPasses) {
  struct Case {
    std::string name;
    fs::path path;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"a plain file", logs_ / "agent.log", true},
      {"a link to a file", logs_ / "linked.log", false},
      {"a file in a folder reached through a link", folder_.path() / "linked-logs" / "secret",
       false},
      {"a folder", logs_ / "old", false},
      {"a missing file", logs_ / "gone.log", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<PlainFile> checked = check_plain_file(c.path);
    EXPECT_EQ(checked.has_value(), c.passes);
  }
  EXPECT_EQ(check_plain_file(logs_ / "agent.log")->size, 8u);
}

TEST_F(LogFilesTest, EmptiesThePlainFilesAndLeavesWhatLinksReach) {
  const std::vector<LogFile> files = {
      {"agent", logs_ / "agent.log"},
      {"linked", logs_ / "linked.log"},
      {"through a linked folder", folder_.path() / "linked-logs" / "secret"},
      {"missing", logs_ / "gone.log"},
  };
  const EmptiedLogs emptied = empty_files(files);
  // Linked and missing files appear in neither list: they are passed over, not reported.
  EXPECT_EQ(emptied, (EmptiedLogs{{"agent"}, {}}));
  EXPECT_EQ(fs::file_size(logs_ / "agent.log"), 0u);
  EXPECT_EQ(fs::file_size(elsewhere_ / "secret"), 8u);

  EXPECT_EQ(empty_files({}), EmptiedLogs{});
}

TEST_F(LogFilesTest, AFileReplacedAfterTheCheckIsNotTouched) {
  const fs::path log = logs_ / "agent.log";
  ASSERT_TRUE(check_plain_file(log));
  // What a process that swaps the file between the check and the opening leaves.
  fs::remove(log);
  fs::create_symlink(elsewhere_ / "secret", log);
  auto by_link = empty_plain_file(log);
  ASSERT_FALSE(by_link);
  EXPECT_EQ(by_link.error().message(), FILE_WAS_REPLACED);

  fs::remove(log);
  // Opening a FIFO for writing normally blocks until a reader comes, so this also shows that the
  // call returns without one.
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  auto by_pipe = empty_plain_file(log);
  ASSERT_FALSE(by_pipe);
  EXPECT_EQ(by_pipe.error().message(), FILE_WAS_REPLACED);
  EXPECT_EQ(fs::file_size(elsewhere_ / "secret"), 8u);

  // The folder of the log swapped for a link to where another file of that name lies.
  fs::rename(logs_, folder_.path() / "logs.aside");
  // The log folder's name now links to its own parent, where `secret` is a plain file; the link is
  // in the folder part of the path alone.
  fs::create_directory_symlink(elsewhere_, logs_);
  auto by_folder = empty_plain_file(logs_ / "secret");
  ASSERT_FALSE(by_folder);
  EXPECT_EQ(by_folder.error().message(), FILE_WAS_REPLACED);
  EXPECT_EQ(fs::file_size(elsewhere_ / "secret"), 8u);
}

TEST_F(LogFilesTest, WhatIsReadComesFromTheFileThatWasChecked) {
  const fs::path log = logs_ / "agent.log";
  auto opened = open_plain_file(log);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->facts.size, 8u);
  fs::rename(log, logs_ / "aside.log");
  fs::create_symlink(elsewhere_ / "secret", log);
  // An open file stays the same one when its name is moved, so the link now at that name has no
  // effect. The limit of 100 exceeds the 8 bytes there, and the read returns just those.
  auto text = opened->file.read_up_to(100);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::string(text->begin(), text->end()), "started\n");
  EXPECT_FALSE(open_plain_file(log));
}

} // namespace
} // namespace quorvel::sys

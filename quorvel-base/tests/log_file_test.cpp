/*
 * Writes records through a rotating log file in a temporary folder and reads back what is on disk.
 * A record that would take a non-empty file past the limit first has the file moved to the old
 * path, where it replaces an earlier old log. The tests cover the exact limit, a move that fails,
 * a huge record, a file emptied by others and a folder that cannot be made. One test also sends a
 * logger's event through the process-wide log setup.
 */
#include "quorvel/base/log_file.h"

#include "quorvel/base/log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace quorvel::base::log {
namespace {

namespace fs = std::filesystem;

// Gives each test paths below a randomly named folder, so that runs side by side do not meet. The
// folder itself is not made here: some tests rely on open to make it, others prepare it with files
// of their own.
class LogFile : public ::testing::Test {
protected:
  LogFile() {
    folder_ =
        fs::temp_directory_path() / ("quorvel-log-file-" + std::to_string(std::random_device{}()));
    path_ = folder_ / "logs" / "agent.log";
  }
  ~LogFile() override {
    std::error_code ignored;
    // The overload with an error code does not throw, which matters in a destructor; a folder that
    // was never made is no error either.
    fs::remove_all(folder_, ignored);
  }

  static std::string read(const fs::path& path) {
    // Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as empty
    // text.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path folder_;
  fs::path path_;
};

TEST_F(LogFile, ContinuesAnExistingFileAndMovesItAsideWhenARecordWouldPassTheLimit) {
  fs::create_directories(path_.parent_path());
  // Left by an earlier run: it counts toward the limit.
  const std::string earlier(LOG_FILE_ROTATE_BYTES - 10, 'e');
  std::ofstream(path_, std::ios::binary) << earlier;
  // Must be gone after the rotation, as only one older log is kept.
  std::ofstream(RotatingLogFile::old_path(path_), std::ios::binary) << "oldest\n";

  auto file = RotatingLogFile::open(path_);
  ASSERT_TRUE(file) << file.error().chain_text();
  EXPECT_EQ(RotatingLogFile::old_path(path_), folder_ / "logs" / "agent.old.log");
  ASSERT_TRUE((*file)->write("fits.\n"));
  EXPECT_EQ(read(path_), earlier + "fits.\n");

  ASSERT_TRUE((*file)->write("does not fit\n"));
  EXPECT_EQ(read(path_), "does not fit\n");
  EXPECT_EQ(read(RotatingLogFile::old_path(path_)), earlier + "fits.\n");
}

TEST_F(LogFile, RotatesOnlyWhenARecordWouldTakeTheFilePastFourMebibytes) {
  struct Case {
    const char* name;
    // Sizes are written out as numbers, not taken from the constant, so a changed limit fails
    // here. From 4'194'303 one byte fills the file exactly to the limit, which is still allowed;
    // from 4'194'304 it would go past.
    std::uint64_t before;
    bool rotates;
  };
  for (const Case& c : {Case{"one byte below the limit", 4'194'303, false},
                        Case{"at the limit", 4'194'304, true}}) {
    SCOPED_TRACE(c.name);
    // Each row starts from an empty folder. The previous row's writer is already destroyed here,
    // so the file is no longer open.
    fs::remove_all(folder_);
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary) << std::string(c.before, 'b');
    auto file = RotatingLogFile::open(path_);
    ASSERT_TRUE(file) << file.error().chain_text();
    ASSERT_TRUE((*file)->write("x"));
    EXPECT_EQ(fs::file_size(path_), c.rotates ? 1 : c.before + 1);
    EXPECT_EQ(fs::exists(RotatingLogFile::old_path(path_)), c.rotates);
  }
}

TEST_F(LogFile, ALogThatCannotBeMovedAsideKeepsTakingRecordsPastTheLimit) {
  fs::create_directories(path_.parent_path());
  std::ofstream(path_, std::ios::binary) << std::string(LOG_FILE_ROTATE_BYTES, 'f');
  // A folder that is not empty where the older log belongs: neither removed nor replaced by
  // the move, whoever the writer runs as.
  fs::create_directories(RotatingLogFile::old_path(path_) / "held");
  auto file = RotatingLogFile::open(path_);
  ASSERT_TRUE(file) << file.error().chain_text();

  ASSERT_TRUE((*file)->write("first past the limit\n"));
  ASSERT_TRUE((*file)->write("second past the limit\n"));
  // The two records have 21 and 22 bytes, 43 together: neither is lost though the move failed each
  // time.
  EXPECT_EQ(fs::file_size(path_), LOG_FILE_ROTATE_BYTES + 43);

  // Once the way is free, the next record rotates.
  fs::remove_all(RotatingLogFile::old_path(path_));
  ASSERT_TRUE((*file)->write("after\n"));
  EXPECT_EQ(read(path_), "after\n");
  EXPECT_EQ(fs::file_size(RotatingLogFile::old_path(path_)), LOG_FILE_ROTATE_BYTES + 43);
}

TEST_F(LogFile, ARecordLongerThanTheLimitGoesWholeIntoAnEmptyFile) {
  auto file = RotatingLogFile::open(path_);
  ASSERT_TRUE(file) << file.error().chain_text();
  const std::string huge(LOG_FILE_ROTATE_BYTES + 100, 'h');
  ASSERT_TRUE((*file)->write(huge));
  EXPECT_EQ(read(path_), huge);
  // An empty file is not moved aside, since that would make no more room and only replace the
  // older log with nothing.
  EXPECT_FALSE(fs::exists(RotatingLogFile::old_path(path_)));
  ASSERT_TRUE((*file)->write("next\n"));
  EXPECT_EQ(read(path_), "next\n");
  EXPECT_EQ(read(RotatingLogFile::old_path(path_)).size(), huge.size());
}

TEST_F(LogFile, AFileEmptiedFromOutsideIsNotRotated) {
  auto file = RotatingLogFile::open(path_);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write(std::string(LOG_FILE_ROTATE_BYTES - 1, 'a')));
  // Going by its own count, the writer would be one byte below the limit and rotate for the next
  // record. It has to notice the new size, and also write at the new end, or zero bytes would
  // precede the text.
  fs::resize_file(path_, 0);
  ASSERT_TRUE((*file)->write("after clearing\n"));
  EXPECT_EQ(read(path_), "after clearing\n");
  EXPECT_FALSE(fs::exists(RotatingLogFile::old_path(path_)));
}

TEST_F(LogFile, EventsGoToTheFileAsLines) {
  ASSERT_TRUE(add_log_file(path_, false, false));
  Logger("quorvel_test::file").error("written {}", 1);
  const std::string text = read(path_);
  EXPECT_NE(text.find("ERROR quorvel_test::file: written 1\n"), std::string::npos) << text;
  // Lines in the file carry no terminal colour codes.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // Back to standard error for the other tests.
  init(LogSetup{});
}

TEST_F(LogFile, AFolderThatCannotBeMadeIsAnError) {
  fs::create_directories(folder_);
  // With a plain file named logs in the way, the folder for the log cannot be made.
  std::ofstream(folder_ / "logs") << "a file where the folder belongs";
  EXPECT_FALSE(RotatingLogFile::open(path_));
  EXPECT_FALSE(add_log_file(path_, true, false));
}

} // namespace
} // namespace quorvel::base::log

#include "quorvel/sys/part_file.h"
#include "quorvel/sys/state_file.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <string>

namespace quorvel::sys {
namespace {

using base::as_bytes;
using base::as_text;
using base::testing::TempFolder;

std::size_t entries_in(const std::filesystem::path& folder) {
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
    ++entries;
  }
  return entries;
}

TEST(PartFile, TheNameGetsTheWholeContentAndNoPartStays) {
  TempFolder folder;
  const std::filesystem::path file = folder.path() / "activity.csv";
  ASSERT_TRUE(write_file_through_part(file, as_bytes("old")));
  // A part left by an export that died is written over.
  ASSERT_TRUE(write_state_file(part_file_of(file), as_bytes("cut"), FileSecrecy::Plain));
  ASSERT_TRUE(write_file_through_part(file, as_bytes("new content")));
  EXPECT_EQ(as_text(read_file(file).value()), "new content");
  EXPECT_EQ(entries_in(folder.path()), 1u);
}

// A file whose writing stopped halfway read as a whole export under the name asked for.
TEST(PartFile, AWriteThatFailsHalfwayLeavesTheOldFileAndNoPart) {
  TempFolder folder;
  const std::filesystem::path file = folder.path() / "activity.csv";
  ASSERT_TRUE(write_file_through_part(file, as_bytes("old")));

  // The file size limit makes the write stop after 4096 bytes, as a full disk would.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const base::Result<void> written =
      write_file_through_part(file, as_bytes(std::string(10000, 'x')));
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "writing " + file.string());
  EXPECT_EQ(as_text(read_file(file).value()), "old");
  EXPECT_FALSE(std::filesystem::exists(part_file_of(file)));
}

TEST(PartFile, FailuresNameThePathAskedFor) {
  TempFolder folder;
  const std::filesystem::path missing = folder.path() / "no-such-folder" / "activity.csv";
  const base::Result<void> created = write_file_through_part(missing, as_bytes("x"));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "creating " + missing.string());
  EXPECT_EQ(created.error().kind(), base::ErrorKind::NotFound);

  // A folder in the way of the rename: the part goes, the folder stays.
  const std::filesystem::path taken = folder.path() / "taken.csv";
  std::filesystem::create_directory(taken);
  std::filesystem::create_directory(taken / "inside");
  const base::Result<void> renamed = write_file_through_part(taken, as_bytes("x"));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(), "writing " + taken.string());
  EXPECT_TRUE(std::filesystem::is_directory(taken / "inside"));
  EXPECT_FALSE(std::filesystem::exists(part_file_of(taken)));
}

} // namespace
} // namespace quorvel::sys

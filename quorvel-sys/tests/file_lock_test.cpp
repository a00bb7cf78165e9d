/*
 * Checks that a lock file is held by one open file at a time, and that closing it frees the lock.
 */
#include "quorvel/sys/file_lock.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <optional>

namespace quorvel::sys {
namespace {

TEST(LockFile, OneOpenFileHoldsTheLockUntilItCloses) {
  base::testing::TempFolder folder;
  const std::filesystem::path path = folder.path() / "app.lock";

  // ExistingOnly must not create the file, or the NotFound below would not come.
  base::Result<LockFile> missing = LockFile::open(path, LockFileOpen::ExistingOnly);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(base::ErrorKind::NotFound));

  std::optional<LockFile> first(*LockFile::open(path, LockFileOpen::CreateIfMissing));
  EXPECT_EQ(first->try_lock().value(), LockAttempt::Granted);
  // Neither creating nor locking the file writes to it.
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  // The same process opens the path again and is still refused: the lock belongs to the open file,
  // not to the process.
  LockFile second = *LockFile::open(path, LockFileOpen::ExistingOnly);
  EXPECT_EQ(second.try_lock().value(), LockAttempt::HeldElsewhere);
  first.reset();
  EXPECT_EQ(second.try_lock().value(), LockAttempt::Granted);
}

} // namespace
} // namespace quorvel::sys

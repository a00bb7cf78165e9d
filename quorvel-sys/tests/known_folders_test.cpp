/*
 * Points the home and configuration folders at a temporary one and checks the folder lookup before
 * and after a user-dirs file appears there.
 */
#include "quorvel/sys/known_folders.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::sys {
namespace {

TEST(KnownFolders, DownloadsComesFromTheUserDirsFile) {
  base::testing::TempFolder folder;
  ::setenv("HOME", folder.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);
  EXPECT_EQ(known_folder(KnownFolder::Profile), folder.path());
  EXPECT_EQ(known_folder(KnownFolder::Downloads), std::nullopt);

  std::filesystem::create_directories(folder.path() / "config");
  std::ofstream(folder.path() / "config" / "user-dirs.dirs")
      << "# written by xdg-user-dirs-update\n"
      << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
      << "XDG_DOWNLOAD_DIR=\"$HOME/Unduhan\"\n";
  // The value's $HOME has to be expanded, and the file must be looked for again, since the call
  // above found none.
  EXPECT_EQ(known_folder(KnownFolder::Downloads), folder.path() / "Unduhan");
}

} // namespace
} // namespace quorvel::sys

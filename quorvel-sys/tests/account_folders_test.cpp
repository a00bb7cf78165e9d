/*
 * Checks which folder names below a users folder count as people's, using a scratch folder filled
 * with both kinds.
 */
#include "quorvel/sys/account_folders.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quorvel::sys {
namespace {

namespace fs = std::filesystem;

TEST(AccountFolders, ListsThePeoplesFoldersSortedWithoutLinksFilesOrSharedFolders) {
  const base::testing::TempFolder users;
  // "publication" must stay although it begins like "Public": names are compared whole. "SHARED"
  // and "default user" must go whatever their case.
  for (const char* name : {"zoe", "Public", "SHARED", "default user", "lost+found", "publication",
                           "ann", "All Users", "Default"}) {
    fs::create_directory(users.path() / name);
  }
  fs::create_directory_symlink(users.path() / "ann", users.path() / "linked");
  std::ofstream(users.path() / "notes.txt") << "a file";
  EXPECT_EQ(user_folder_names(users.path()),
            (std::vector<std::string>{"ann", "publication", "zoe"}));
  // A missing folder gives an empty list, not a failure.
  EXPECT_TRUE(user_folder_names(users.path() / "missing").empty());
}

} // namespace
} // namespace quorvel::sys

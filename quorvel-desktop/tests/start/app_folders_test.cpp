/*
 * Covers where the app keeps its data and settings, how it finds its own program, and how it finds
 * programs beside it. The folder tests steer the lookup through environment variables, and the
 * sibling test builds a small program folder on disk. Failures are checked by their message, as
 * callers get a Result and no exception.
 */
#include "quorvel/desktop/start/app_folders.h"

#include "quorvel/base/testing/scoped_env.h"
#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;

TEST(AppFolders, FollowTheDataAndSettingsFoldersUnlessOneIsGiven) {
  struct Case {
    const char* name;
    const char* data_home;
    const char* config_home;
    const char* home;
    std::optional<fs::path> given;
    std::optional<AppFolders> want;
  };
  // XDG_DATA_HOME gives /x/data/Quorvel/desktop, and without it the home folder gives
  // /home/a/.local/share/Quorvel/desktop. A given folder serves for both data and settings, with
  // nothing added to it and a relative path left relative. It wins over the variables and works
  // without any of them.
  const Case cases[] = {
      {"XDG folders", "/x/data", "/x/config", "/home/a", std::nullopt,
       AppFolders{"/x/data/Quorvel/desktop", "/x/config/Quorvel/desktop"}},
      {"home folder", nullptr, nullptr, "/home/a", std::nullopt,
       AppFolders{"/home/a/.local/share/Quorvel/desktop", "/home/a/.config/Quorvel/desktop"}},
      {"given folder holds both", "/x/data", "/x/config", "/home/a", fs::path("rel/dir"),
       AppFolders{"rel/dir", "rel/dir"}},
      {"given folder needs no home", nullptr, nullptr, nullptr, fs::path("/s"),
       AppFolders{"/s", "/s"}},
      {"no folder at all", nullptr, nullptr, nullptr, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The null values of the cases stand for a variable that is not set, so the tester's own
    // folders do not show through.
    ScopedEnv data("XDG_DATA_HOME", c.data_home);
    ScopedEnv config("XDG_CONFIG_HOME", c.config_home);
    ScopedEnv home("HOME", c.home);
    base::Result<AppFolders> folders = find_app_folders(c.given);
    if (c.want) {
      ASSERT_TRUE(folders) << folders.error().chain_text();
      EXPECT_EQ(*folders, *c.want);
    } else {
      ASSERT_FALSE(folders);
      EXPECT_EQ(folders.error().message(), "no local data directory on this platform");
    }
  }
}

TEST(AppFolders, LocalDataFolderIsNamedNotMade) {
  base::testing::TempFolder folder;
  ScopedEnv data("XDG_DATA_HOME", folder.path().c_str());
  base::Result<fs::path> found = local_data_dir("desktop");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, folder.path() / "Quorvel" / "desktop");
  // Looking the folder up must have no effect on the disk: not even the parent is made.
  EXPECT_FALSE(fs::exists(folder.path() / "Quorvel"));
}

TEST(LocateApp, MakesTheGivenStateFolderAbsoluteWithoutLookingAtIt) {
  base::Result<AppLocation> bare = locate_app(std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->program.is_absolute());
  EXPECT_TRUE(fs::is_regular_file(bare->program));
  EXPECT_EQ(bare->state_dir, std::nullopt);

  base::Result<AppLocation> relative = locate_app(fs::path("data"));
  ASSERT_TRUE(relative);
  // "data" is joined to the current folder without a check that it exists. An empty path is an
  // error instead of meaning the current folder.
  EXPECT_EQ(relative->state_dir, fs::current_path() / "data");

  base::Result<AppLocation> empty = locate_app(fs::path());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "cannot make an empty path absolute");
}

// The folder is filled step by step, so each answer differs from the one before by a single new
// entry.
TEST(SiblingProgram, IsARegularFileBesideTheProgramOrALinkToOne) {
  base::testing::TempFolder folder;
  const fs::path program = folder.path() / "quorvel";
  std::ofstream(program) << "app";
  EXPECT_EQ(sibling_program_of(program, "quorveld"), std::nullopt);

  fs::create_directory(folder.path() / "quorveld");
  EXPECT_EQ(sibling_program_of(program, "quorveld"), std::nullopt) << "a folder is no program";

  std::ofstream(folder.path() / "real_net") << "net";
  fs::create_symlink(folder.path() / "real_net", folder.path() / "quorvel_net");
  // The path of the link comes back, not that of its target real_net.
  EXPECT_EQ(sibling_program_of(program, "quorvel_net"), folder.path() / "quorvel_net");

  std::ofstream(folder.path() / "qv") << "tool";
  // A regular file beside the program is not enough by itself, as the name counts too.
  EXPECT_EQ(sibling_program_of(program, "qv"), std::nullopt) << "not part of this build";
}

} // namespace
} // namespace quorvel::desktop

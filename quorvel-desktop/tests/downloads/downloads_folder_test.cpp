/*
 * Checks how the downloads folder is chosen from what the system can name, and that the choice is
 * kept for the rest of the process. The first test passes in a lookup of its own, so no real home
 * folder matters; the second changes HOME after the first call and compares addresses as well as
 * values.
 */
#include "quorvel/desktop/downloads/downloads_folder.h"

#include "quorvel/base/testing/scoped_env.h"

#include <gtest/gtest.h>

namespace quorvel::desktop {
namespace {

TEST(DownloadsFolder, FallsBackToTheProfileThenToTheWorkingFolder) {
  using Folder = std::optional<std::filesystem::path>;
  struct Case {
    const char* name;
    Folder downloads;
    Folder profile;
    std::filesystem::path want;
  } cases[] = {
      {"downloads known", "/home/ada/Unduhan", "/home/ada", "/home/ada/Unduhan"},
      {"profile only", std::nullopt, "/home/ada", "/home/ada/Downloads"},
      {"neither", std::nullopt, std::nullopt, "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers Downloads from the row and each other folder with the row's profile.
    auto lookup = [&](sys::KnownFolder folder) {
      return folder == sys::KnownFolder::Downloads ? c.downloads : c.profile;
    };
    EXPECT_EQ(find_downloads_folder(lookup), c.want);
  }
}

TEST(DownloadsFolder, IsWorkedOutOnceForTheProcess) {
  const std::filesystem::path& first = downloads_folder();
  // Put back afterwards: later tests of the process read the profile folder too.
  const base::testing::ScopedEnv home("HOME", "/somewhere/else");
  EXPECT_EQ(&downloads_folder(), &first);
  EXPECT_EQ(downloads_folder(), first);
}

} // namespace
} // namespace quorvel::desktop

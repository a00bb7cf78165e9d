/*
 * Checks which folder is chosen for the app's socket by preparing real folders, links and files
 * and then asking for a path. Each case gets fresh temporary folders, lets its own step put
 * something at the first fallback name, and compares the chosen path. When that name is unusable,
 * the expected folder carries the suffix "-1".
 */
#include "quorvel/desktop/instance/app_pipe_server.h"

#include "quorvel/desktop/testing/short_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;

using testing::ShortFolder;

// Uses lstat so that a link reports its own mode and not that of its target. A path that cannot be
// examined gives 0, which no expected mode here equals.
mode_t mode_of(const fs::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(ChooseAppPipePath, TheFolderIsTheRuntimeOneOrAPrivateOneOfThisAccount) {
  const std::string id(64, 'b');
  const uid_t uid = ::geteuid();
  const std::string mine = "quorvel-" + std::to_string(uid);
  struct Case {
    const char* what;
    bool runtime;
    bool long_runtime;
    // What stands at temp/quorvel-<uid> before the app looks.
    std::function<void(const fs::path& temp, const fs::path& first)> before;
    // Set where the preparation gives a folder away to another account, which an ordinary account
    // may not do.
    bool needs_root;
    // The folder chosen, under temp; empty: the runtime folder's.
    std::string folder;
  };
  const auto nothing = [](const fs::path&, const fs::path&) {
  };
  const Case cases[] = {
      {"a runtime folder", true, false, nothing, false, ""},
      {"a runtime folder whose path is too long", true, true, nothing, false, mine},
      {"no runtime folder and nothing there yet", false, false, nothing, false, mine},
      {"this account's own private folder", false, false,
       [](const fs::path&, const fs::path& first) { ::mkdir(first.c_str(), 0700); }, false, mine},
      {"a folder open to every account", false, false,
       [](const fs::path&, const fs::path& first) {
         ::mkdir(first.c_str(), 0700);
         ::chmod(first.c_str(), 0777);
       },
       false, mine + "-1"},
      {"a folder that another account made", false, false,
       [](const fs::path&, const fs::path& first) {
         ::mkdir(first.c_str(), 0700);
         // A failed assertion in here leaves only this lambda, not the test around it.
         ASSERT_EQ(::chown(first.c_str(), 65534, 65534), 0);
       },
       true, mine + "-1"},
      {"a link to a private folder of this account", false, false,
       [](const fs::path& temp, const fs::path& first) {
         ::mkdir((temp / "elsewhere").c_str(), 0700);
         // The target would pass as a private folder of this account, so the case shows that the
         // link itself is what rules the name out.
         fs::create_directory_symlink(temp / "elsewhere", first);
       },
       false, mine + "-1"},
      {"a file", false, false,
       [](const fs::path&, const fs::path& first) { std::ofstream(first) << "x"; }, false,
       mine + "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Passes over this one case instead of skipping the test, so the remaining cases still run
    // without root.
    if (c.needs_root && ::geteuid() != 0) {
      continue;
    }
    ShortFolder temp;
    ShortFolder runtime;
    c.before(temp.path(), temp.path() / mine);
    std::optional<fs::path> runtime_folder;
    if (c.runtime) {
      // The added part takes 41 characters with its slash, "/quorvel/" takes 9 and the file name
      // 12 + 64 = 76. That is 126 before the runtime folder's own length, more than the 108 bytes
      // Linux allows for a socket address.
      runtime_folder = c.long_runtime ? runtime.path() / std::string(40, 'r') : runtime.path();
    }
    base::Result<fs::path> chosen = choose_app_pipe_path(id, runtime_folder, temp.path(), uid);
    ASSERT_TRUE(chosen) << chosen.error().chain_text();
    // An empty folder name in a case requires a runtime folder, because the optional is unwrapped
    // here.
    const fs::path folder =
        c.folder.empty() ? runtime_folder.value() / "quorvel" : temp.path() / c.folder;
    EXPECT_EQ(*chosen, folder / ("quorvel-app-" + id));
    // The mode is checked for the fallback folders alone, whether they were made by the choice or
    // stood there before.
    if (!c.folder.empty()) {
      EXPECT_EQ(mode_of(folder), 0700u);
    }
  }
}

} // namespace
} // namespace quorvel::desktop

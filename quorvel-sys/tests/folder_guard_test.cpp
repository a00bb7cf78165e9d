#include "quorvel/sys/folder_guard.h"

#include "quorvel/base/testing/outcome.h"
#include "quorvel/base/testing/temp_folder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <regex>

namespace quorvel::sys {
namespace {

namespace fs = std::filesystem;
using base::testing::outcome_of;

constexpr uid_t STRANGER = 43210;

// An access list in the kernel's form that adds `uid` with read and execute rights.
std::vector<std::uint8_t> access_list_naming(uid_t uid) {
  std::vector<std::uint8_t> bytes{2, 0, 0, 0};
  auto entry = [&](std::uint16_t tag, std::uint16_t rights, std::uint32_t id) {
    for (int i = 0; i < 2; ++i)
      bytes.push_back(static_cast<std::uint8_t>(tag >> (8 * i)));
    for (int i = 0; i < 2; ++i)
      bytes.push_back(static_cast<std::uint8_t>(rights >> (8 * i)));
    for (int i = 0; i < 4; ++i)
      bytes.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
  };
  entry(0x01, 7, 0xffffffff);
  entry(0x02, 5, uid);
  entry(0x04, 0, 0xffffffff);
  entry(0x10, 5, 0xffffffff);
  entry(0x20, 0, 0xffffffff);
  return bytes;
}

class FolderGuardTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the folder guard's owner checks need root";
    }
  }

  fs::path make_folder(const std::string& name, mode_t mode) {
    fs::path path = scratch_.path() / name;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  base::testing::TempFolder scratch_;
};

TEST_F(FolderGuardTest, NamesTheFirstProblemOfEachUnsafeFolder) {
  const fs::path safe = make_folder("safe", 0700);
  const fs::path foreign = make_folder("foreign", 0700);
  ASSERT_EQ(::chown(foreign.c_str(), STRANGER, STRANGER), 0);
  const fs::path open = make_folder("open", 0755);
  const fs::path group = make_folder("group", 0770);
  const fs::path listed = make_folder("listed", 0700);
  const auto acl = access_list_naming(STRANGER);
  ASSERT_EQ(::setxattr(listed.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
  const fs::path link = scratch_.path() / "link";
  fs::create_directory_symlink(safe, link);
  const fs::path file = scratch_.path() / "file";
  std::ofstream(file).put('x');
  ::chmod(file.c_str(), 0600);

  struct Case {
    const char* name;
    fs::path path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"safe", safe, std::nullopt},
      {"wrong owner", foreign, fmt::format("it belongs to uid {}", STRANGER)},
      {"open to everyone", open, "it is open to everyone"},
      {"open to its group", group, "it is open to gid 0"},
      {"an access-list entry", listed, fmt::format("it is open to uid {}", STRANGER)},
      {"a link to a safe folder", link, "it is a link to another place"},
      {"a file", file, "it is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto problem = folder_problem(c.path);
    ASSERT_TRUE(problem) << problem.error().message();
    EXPECT_EQ(*problem, c.want);
  }
  EXPECT_EQ(folder_problem(scratch_.path() / "none").error().kind(), base::ErrorKind::NotFound);
}

TEST_F(FolderGuardTest, CheckAndCreateRefuseWhatReplaceMovesAside) {
  const auto acl = access_list_naming(STRANGER);
  struct Case {
    const char* name;
    // Makes the unsafe folder at its path.
    std::function<void(const fs::path&)> make;
    std::string problem;
  };
  const Case cases[] = {
      {"wrong owner",
       [](const fs::path& path) {
         ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
         ASSERT_EQ(::chown(path.c_str(), STRANGER, STRANGER), 0);
       },
       fmt::format("it belongs to uid {}", STRANGER)},
      {"wrong mode",
       [](const fs::path& path) {
         ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(path.c_str(), 0705), 0);
       },
       std::string(FOLDER_OPEN_TO_EVERYONE)},
      {"an access-list entry",
       [&acl](const fs::path& path) {
         ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
         ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0),
                   0);
       },
       fmt::format("it is open to uid {}", STRANGER)},
      {"a link to a safe folder",
       [this](const fs::path& path) {
         fs::create_directory_symlink(make_folder("target", 0700), path);
       },
       std::string(FOLDER_IS_LINK)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path place = scratch_.path() / c.name;
    fs::create_directory(place);
    const fs::path folder = place / "agent";
    c.make(folder);
    struct stat made{};
    ASSERT_EQ(::lstat(folder.c_str(), &made), 0);
    const std::string refusal =
        fmt::format("{} is not safe to use: {}", folder.string(), c.problem);
    for (FolderGuardMode mode : {FolderGuardMode::Check, FolderGuardMode::Create}) {
      auto guarded = guard_folders({folder}, mode);
      ASSERT_FALSE(guarded);
      EXPECT_EQ(guarded.error().message(), refusal);
      EXPECT_EQ(guarded.error().kind(), base::ErrorKind::PermissionDenied);
    }

    // Replacing moves the unsafe folder aside as it was, and starts with a safe one.
    auto replaced = guard_folders({folder}, FolderGuardMode::Replace);
    ASSERT_TRUE(replaced) << replaced.error().message();
    ASSERT_EQ(replaced->size(), 1u);
    const std::string line = replaced->front();
    const std::string said =
        fmt::format("{} was not safe to use ({}); moved it to ", folder.string(), c.problem);
    ASSERT_TRUE(line.starts_with(said)) << line;
    const std::string aside = line.substr(said.size());
    EXPECT_TRUE(std::regex_match(aside, std::regex(".*/agent\\.untrusted-[0-9a-f]{8}"))) << aside;
    struct stat kept{};
    ASSERT_EQ(::lstat(aside.c_str(), &kept), 0);
    EXPECT_EQ(kept.st_ino, made.st_ino);
    EXPECT_EQ(folder_problem(aside).value(), std::optional<std::string>(c.problem));
    EXPECT_EQ(folder_problem(folder).value(), std::nullopt);
    EXPECT_TRUE(guard_folders({folder}, FolderGuardMode::Check));
  }
}

TEST_F(FolderGuardTest, MissingFoldersAreCreatedExceptWhenChecking) {
  const fs::path folder = scratch_.path() / "data" / "Quorvel" / "agent";
  auto checked = guard_folders({folder}, FolderGuardMode::Check);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), folder.string() + " does not exist");
  EXPECT_FALSE(fs::exists(folder.parent_path()));

  EXPECT_EQ(outcome_of(guard_folders({folder}, FolderGuardMode::Create)),
            std::vector<std::string>{});
  struct stat info{};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_TRUE(guard_folders({folder}, FolderGuardMode::Check));
}

TEST_F(FolderGuardTest, ReplacesALinkWithARealFolderAndLeavesItsTarget) {
  const fs::path target = make_folder("elsewhere", 0700);
  const fs::path link = scratch_.path() / "agent";
  fs::create_directory_symlink(target, link);
  auto replaced = guard_folders({link}, FolderGuardMode::Replace);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(replaced->size(), 1u);
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(link));
  EXPECT_TRUE(fs::is_directory(target));
}

} // namespace
} // namespace quorvel::sys

/*
 * Tests the checks that decide whether a path may be touched, from pure text rules to ones that
 * read the disk. check_path_text and the name comparisons need no files, so their paths are made
 * up. The others follow links, look at file systems or search folders, so their tests build a
 * scratch tree first. Refusals are compared by message and by the answer code that place_code_of
 * draws from the error.
 */
#include "quorvel/agent/files/path_checks.h"

#include "quorvel/agent/files/place_error.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using proto::AgentErrorCode;

// Makes the missing folders first, because an ofstream creates none and would fail without a word.
// The count sets the file's size, which decides whether a device.key counts as a key.
void write_filled_file(const fs::path& path, std::size_t count) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(count, 'k');
}

TEST(CheckPathText, RefusesWhatThisMachineCannotHoldAsAPath) {
  // A case without a reason is a path that must be accepted.
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string_view> reason;
  };
  const std::string long_name(256, 'a');
  // A name of 255 bytes passes and one of 256 is refused, even in the middle of a path. The NUL
  // case states its length of 6, as the string would otherwise stop after "/x/a".
  const Case cases[] = {
      {"absolute", "/home/ada/notes.txt", std::nullopt},
      {"dots are judged later", "/home/../etc", std::nullopt},
      {"longest name", "/x/" + std::string(255, 'a'), std::nullopt},
      {"relative", "notes.txt", "not an absolute path of this machine"},
      {"empty", "", "not an absolute path of this machine"},
      {"a name of 256 bytes", "/x/" + long_name + "/y", "names cannot be longer than 255 bytes"},
      {"nul", std::string("/x/a\0b", 6), "names cannot contain a NUL character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_path_text(c.path);
    if (!c.reason) {
      EXPECT_TRUE(checked);
      continue;
    }
    ASSERT_FALSE(checked);
    // The message begins with the path as it was asked, NUL included, so both sides are compared
    // as whole strings and not as C strings.
    EXPECT_EQ(checked.error().message(), c.path + ": " + std::string(*c.reason));
    EXPECT_EQ(place_code_of(checked.error()), AgentErrorCode::InvalidRequest);
  }
}

TEST(RequireLocalDrivePath, FollowsLinksAndRefusesSystemFileSystemsAndDevices) {
  base::testing::TempFolder scratch;
  fs::create_directory(scratch.path() / "real");
  fs::create_directory_symlink(scratch.path() / "real", scratch.path() / "link");
  EXPECT_EQ(require_local_drive_path(scratch.path() / "link").value(),
            fs::canonical(scratch.path() / "real"));
  EXPECT_EQ(require_local_drive_path(scratch.path() / "none").error().kind(),
            base::ErrorKind::NotFound);

  // Kernel file systems that the test expects to find mounted, as on an ordinary Linux system.
  for (const char* system : {"/proc/self", "/sys/kernel", "/dev/pts"}) {
    SCOPED_TRACE(system);
    auto refused = require_local_drive_path(system);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "not on a disk of this machine");
    EXPECT_EQ(place_code_of(refused.error()), AgentErrorCode::PermissionDenied);
  }
  // The null device gets the disk message and not the device message that the fifo gets below, so
  // the file system is judged before the kind of file.
  EXPECT_EQ(require_local_drive_path("/dev/null").error().message(),
            "not on a disk of this machine");

  // The scratch folder's file system was accepted above, so only the fifo's own kind can cause
  // this refusal.
  const fs::path fifo = scratch.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto device = require_local_drive_path(fifo);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(),
            fifo.string() + ": this is a device, a pipe or a socket, not a file");
  EXPECT_EQ(place_code_of(device.error()), AgentErrorCode::InvalidRequest);
}

TEST(StateLocations, AreFoundInAnyPathRegardlessOfCase) {
  // A state location is a run of whole names anywhere in the path, such as .local/share/Quorvel or
  // var/lib/quorveld. Letter case does not matter and backslashes separate names too.
  // "quorveld-backup" is a different name, and a path that stops at "share" lacks the last one.
  EXPECT_TRUE(names_a_state_location("/backup/home/ada/.local/share/Quorvel/old"));
  EXPECT_TRUE(names_a_state_location("/home/ada/.LOCAL/Share/quorvel"));
  EXPECT_TRUE(names_a_state_location("D:\\Backup\\AppData\\Local\\Quorvel\\old"));
  EXPECT_TRUE(names_a_state_location("/mnt/old-root/var/lib/quorveld"));
  EXPECT_FALSE(names_a_state_location("/var/lib/quorveld-backup"));
  EXPECT_FALSE(names_a_state_location("/home/ada/.local/share"));

  EXPECT_TRUE(path_starts_with_ignoring_case("/Home/Ada/x", "/home/ada"));
  // "/home/adam" begins with the text "/home/ada" but not with its names, and the comparison goes
  // by whole names.
  EXPECT_FALSE(path_starts_with_ignoring_case("/home/adam", "/home/ada"));
  EXPECT_FALSE(path_starts_with_ignoring_case("/home", "/home/ada"));

  EXPECT_TRUE(names_differ_only_in_case("Report.txt", "report.txt"));
  // Identical names do not count: there has to be a difference, and it has to be in case alone.
  EXPECT_FALSE(names_differ_only_in_case("report.txt", "report.txt"));
  EXPECT_FALSE(names_differ_only_in_case("report.txt", "other.txt"));
}

TEST(FolderHoldsStateFolder, LooksInsideAndAtWhereTheFolderWouldGo) {
  base::testing::TempFolder scratch;
  const fs::path home = scratch.path() / "ada";
  fs::create_directories(home / ".local" / "share" / "Quorvel");
  // The first argument is the folder to look into, the second the path it has or would get.
  EXPECT_TRUE(folder_holds_state_folder(home, home.string()));
  // A user's `.local` holds `share/Quorvel`: caught through the path's last name.
  EXPECT_TRUE(folder_holds_state_folder(home / ".local", (home / ".local").string()));
  // One level down is looked into too.
  EXPECT_TRUE(folder_holds_state_folder(scratch.path(), scratch.path().string()));

  const fs::path plain = scratch.path() / "plain";
  // A folder named Quorvel is no state folder by that name alone. Under its present path `plain`
  // passes, but placed at /home/bob/.local/share it would give .local/share/Quorvel, so the second
  // path decides.
  fs::create_directories(plain / "Quorvel");
  EXPECT_FALSE(folder_holds_state_folder(plain, plain.string()));
  EXPECT_TRUE(folder_holds_state_folder(plain, "/home/bob/.local/share"));
}

TEST(RefuseAgentStatePath, RefusesProtectedFoldersAndAnyFolderWithADeviceKey) {
  base::testing::TempFolder scratch;
  const fs::path state = scratch.path() / "agent";
  fs::create_directories(state / "inside");
  const ProtectedFolders protected_folders{state};
  // A regular device.key of 32 bytes marks its folder as refused. One of 31 bytes does not, nor
  // does a folder of that name; both are expected to pass at the end.
  write_filled_file(scratch.path() / "other" / "device.key", 32);
  write_filled_file(scratch.path() / "short" / "device.key", 31);
  fs::create_directories(scratch.path() / "folder-key" / "device.key");

  for (const fs::path& refused :
       {state, state / "inside", scratch.path() / "other", scratch.path() / "AGENT"}) {
    SCOPED_TRACE(refused.string());
    // Protected folders are compared without regard to case, as "AGENT" shows.
    auto checked = refuse_agent_state_path(refused, protected_folders);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), refused.string() +
                                             " holds Quorvel's own keys and settings; it is not "
                                             "available here");
    EXPECT_EQ(place_code_of(checked.error()), AgentErrorCode::PermissionDenied);
  }
  EXPECT_TRUE(refuse_agent_state_path(scratch.path() / "short", protected_folders));
  EXPECT_TRUE(refuse_agent_state_path(scratch.path() / "folder-key", protected_folders));
}

} // namespace
} // namespace quorvel::agent

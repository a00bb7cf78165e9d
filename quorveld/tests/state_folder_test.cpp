/*
 * Checks where the agent keeps its state and how it guards that place: the user's folder derived
 * from the environment, the fixed machine-wide folder, the access check, and a file write that
 * refuses to replace. Calls that can fail mostly go through `outcome_of`, which lets one
 * comparison cover either the value or the exact error text. Tests that touch the disk work in a
 * temporary folder of their own.
 */
#include "quorvel/agent/state_folder.h"

#include "quorvel/base/testing/outcome.h"
#include "quorvel/base/testing/scoped_env.h"
#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using base::testing::outcome_of;
using base::testing::ScopedEnv;

TEST(LocalStateFolder, LiesUnderTheUsersDataFolder) {
  {
    ScopedEnv data("XDG_DATA_HOME", "/data");
    EXPECT_EQ(local_state_folder(AGENT_FOLDER_NAME).value(), "/data/Quorvel/agent");
  }
  // With both variables unset the call fails rather than returning a relative path.
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(outcome_of(local_state_folder(AGENT_FOLDER_NAME)),
            std::unexpected(std::string(NO_LOCAL_DATA_FOLDER)));
}

TEST(MachineStateFolder, IsTheServicesOwnFolderComparedAsPaths) {
  EXPECT_EQ(machine_state_folder(), "/var/lib/quorveld");
  // A trailing slash or a "." part would defeat a plain string comparison; a folder below the
  // machine's does not count as it.
  EXPECT_TRUE(is_machine_state_folder("/var/lib/quorveld/"));
  EXPECT_TRUE(is_machine_state_folder("/var/lib/./quorveld"));
  EXPECT_FALSE(is_machine_state_folder("/var/lib/quorveld/agent"));
}

TEST(PrepareStateFolder, CreatesAMissingFolderAndRefusesAnOpenOne) {
  base::testing::TempFolder scratch;
  const fs::path folder = scratch.path() / "Quorvel" / "agent";
  EXPECT_EQ(outcome_of(check_state_folder_access(folder)),
            std::unexpected(folder.string() + " does not exist" +
                            std::string(" (the machine-wide agent needs to run as root)")));
  // Creates both missing levels, "Quorvel" and "agent"; success carries a list of strings, empty
  // here.
  EXPECT_EQ(outcome_of(prepare_state_folder(folder)), std::vector<std::string>{});
  EXPECT_TRUE(check_state_folder_access(folder));

  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  // An existing folder with mode 0755 is refused, not quietly tightened.
  EXPECT_EQ(outcome_of(prepare_state_folder(folder)),
            std::unexpected(folder.string() + " is not safe to use: it is open to everyone" +
                            std::string(MACHINE_AGENT_NEEDS_ROOT)));
}

TEST(WriteFileAndFlush, NeverWritesOverAnExistingFile) {
  base::testing::TempFolder scratch;
  const fs::path path = scratch.path() / "control.toml.tmp";
  ASSERT_TRUE(write_file_and_flush(path, base::as_bytes("first")));
  auto again = write_file_and_flush(path, base::as_bytes("second"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), base::ErrorKind::AlreadyExists);
  std::ifstream in(path);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "first");
}

} // namespace
} // namespace quorvel::agent

/*
 * Writes, reads and inspects real files in a temporary folder to pin down how state files are
 * replaced, created and protected, and how the state folder is found and made private. The file
 * tests go through write_state_file or write_new_file, then look at the content, the mode bits and
 * the error's kind and message. The folder lookup tests depend on environment variables, which
 * belong to the whole process, so ScopedEnv objects hold them for the length of a scope.
 */
#include "quorvel/sys/state_file.h"
#include "quorvel/sys/state_folder.h"

#include "quorvel/base/testing/file_mode.h"
#include "quorvel/base/testing/scoped_env.h"
#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace quorvel::sys {
namespace {

using base::as_bytes;
using base::as_text;
using base::Bytes;
using base::ErrorKind;
using base::Result;
using base::testing::mode_of;
using base::testing::ScopedEnv;
using base::testing::TempFolder;

TEST(StateFile, ReplacesTheFileWholeAndLeavesNoTemporaryBehind) {
  TempFolder folder;
  std::filesystem::path file = folder.path() / "control.toml";
  ASSERT_TRUE(write_state_file(file, as_bytes("first = 1\n"), FileSecrecy::Plain));
  ASSERT_TRUE(write_state_file(file, as_bytes("second = 2\n"), FileSecrecy::Plain));

  EXPECT_EQ(as_text(read_file(file).value()), "second = 2\n");
  // One entry is the proof that nothing but the target is left: a temporary file still in the
  // folder would make it two.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(StateFile, SecretsAreReadableByTheOwnerOnlyWhateverTheUmask) {
  TempFolder folder;
  // With a umask of 0 the system takes no bits away, so 0600 can only come from the mode the code
  // asks for. The umask belongs to the process and is put back before the assertions, since a
  // failing ASSERT returns at once.
  mode_t old_umask = ::umask(0);
  Result<void> written =
      write_state_file(folder.path() / "device.key", Bytes(32, 7), FileSecrecy::Secret);
  ::umask(old_umask);
  ASSERT_TRUE(written);
  EXPECT_EQ(mode_of(folder.path() / "device.key"), 0600u);
}

TEST(StateFile, FailureKeepsTheOldFileAndNamesThePath) {
  TempFolder folder;
  // The parent folder does not exist, so the write has nowhere to put even a temporary file.
  std::filesystem::path missing = folder.path() / "no-such-folder" / "relays";
  Result<void> written = write_state_file(missing, as_bytes("x"), FileSecrecy::Plain);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(written.error().message(), "writing " + missing.string());

  Result<Bytes> read = read_file(missing);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::NotFound);
}

TEST(StateFile, NewFileIsNeverWrittenOverAnExistingOne) {
  TempFolder folder;
  std::filesystem::path file = folder.path() / "access-keys";
  ASSERT_TRUE(write_new_file(file, as_bytes("first\n"), FileSecrecy::Secret));
  EXPECT_EQ(mode_of(file), 0600u);

  // Unlike write_state_file, which replaces, the second call has to fail and leave the first
  // content in place.
  Result<void> again = write_new_file(file, as_bytes("second\n"), FileSecrecy::Secret);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(again.error().message(), "creating " + file.string());
  EXPECT_EQ(as_text(read_file(file).value()), "first\n");

  EXPECT_FALSE(readable_by_others(file));
  // Read permission for the group alone is enough to count as readable by others; a missing file
  // counts as not readable, not as an error.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  EXPECT_TRUE(readable_by_others(file));
  EXPECT_FALSE(readable_by_others(folder.path() / "missing"));
}

TEST(StateFolder, PrivateFoldersAreNarrowedTo0700) {
  TempFolder folder;
  // Two levels are missing here, so the call has to create the parent as well.
  std::filesystem::path state = folder.path() / "Quorvel" / "agent";
  ASSERT_TRUE(create_private_folder(state));
  EXPECT_EQ(mode_of(state), 0700u);

  // An existing folder is not taken as it is: the second call has to bring 0755 back to 0700.
  ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
  ASSERT_TRUE(create_private_folder(state));
  EXPECT_EQ(mode_of(state), 0700u);
}

TEST(StateFolder, FlagThenVariableThenTheProgramsDefault) {
  ScopedEnv home("HOME", "/home/ada");
  // The variables of whoever runs the tests must not leak in, or the defaults below would not be
  // reached.
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  ScopedEnv agent("QUORVEL_AGENT_DIR", nullptr);

  EXPECT_EQ(find_state_folder(Program::Agent, RunMode::User, std::nullopt).value(),
            "/home/ada/.local/share/Quorvel/agent");
  EXPECT_EQ(find_state_folder(Program::Agent, RunMode::Service, std::nullopt).value(),
            "/var/lib/quorveld");
  // For this program the user mode gives a folder under /var/lib too, so HOME plays no part.
  EXPECT_EQ(find_state_folder(Program::Net, RunMode::User, std::nullopt).value(),
            "/var/lib/quorvel-net");
  EXPECT_EQ(find_state_folder(Program::Helper, RunMode::User, std::nullopt).value(),
            "/var/lib/quorvel-helper");
  EXPECT_EQ(find_state_folder(Program::Network, RunMode::Service, std::nullopt).value(),
            "/var/lib/quorvel-network");
  EXPECT_EQ(find_state_folder(Program::Relay, RunMode::Service, std::nullopt).value(),
            "/var/lib/Quorvel/relay");
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data");
    EXPECT_EQ(find_state_folder(Program::Desktop, RunMode::User, std::nullopt).value(),
              "/data/Quorvel/desktop");
  }
  // The variable beats the service default, and in the last check the flag beats the variable,
  // which is still set.
  ScopedEnv overridden("QUORVEL_AGENT_DIR", "/srv/agent");
  EXPECT_EQ(find_state_folder(Program::Agent, RunMode::Service, std::nullopt).value(),
            "/srv/agent");
  EXPECT_EQ(find_state_folder(Program::Agent, RunMode::Service, "/tmp/flag").value(), "/tmp/flag");
}

TEST(StateFolder, UserFolderNeedsAHome) {
  ScopedEnv home("HOME", nullptr);
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  ScopedEnv relay("QUORVEL_RELAY_DIR", nullptr);
  // With neither variable there is nothing to build a user path from, and the lookup fails instead
  // of falling back to a system folder.
  Result<std::filesystem::path> folder =
      find_state_folder(Program::Relay, RunMode::User, std::nullopt);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), ErrorKind::NotFound);
}

} // namespace
} // namespace quorvel::sys

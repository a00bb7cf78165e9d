/*
 * Checks that a machine key is made once, in a private file, and that later callers get the stored
 * one. read_machine_key takes fresh bytes, which count only while no key file exists, and puts the
 * key in force into its last argument. Each test key repeats a single byte, so its first byte
 * identifies it.
 */
#include "quorvel/sys/machine_key.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/testing/file_mode.h"
#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>

namespace quorvel::sys {
namespace {

using base::testing::mode_of;

using Key = std::array<std::uint8_t, MACHINE_KEY_BYTES>;

Key filled(std::uint8_t value) {
  Key key;
  key.fill(value);
  return key;
}

TEST(MachineKey, MadeOnceInAPrivateFileAndNeverReplaced) {
  base::testing::TempFolder temp;
  const auto folder = temp.path() / "state" / "keys";
  // With the mask cleared, the modes checked below are the call's own and owe nothing to the
  // environment.
  const mode_t old_mask = ::umask(0);
  Key key{};
  const Key first = filled(7);
  ASSERT_TRUE(read_machine_key(folder, first, key));
  ::umask(old_mask);
  EXPECT_EQ(key, first);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / MACHINE_KEY_FILE), 0600u);

  // A later start reads the key it made, whatever fresh bytes it brings.
  Key again{};
  ASSERT_TRUE(read_machine_key(folder, filled(9), again));
  EXPECT_EQ(again, first);
  // One entry means that making the key left no temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(MachineKey, ProcessesStartingTogetherAgreeOnOneKey) {
  base::testing::TempFolder temp;
  const auto folder = temp.path() / "keys";
  std::array<pid_t, 8> children{};
  for (std::size_t i = 0; i < children.size(); ++i) {
    children[i] = ::fork();
    ASSERT_GE(children[i], 0);
    if (children[i] == 0) {
      Key key{};
      const bool made =
          bool(read_machine_key(folder, filled(static_cast<std::uint8_t>(i + 1)), key));
      // Each child reports which key it read through its exit status.
      ::_exit(made ? key[0] : 255);
    }
  }
  int agreed = -1;
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int read = WEXITSTATUS(status);
    ASSERT_NE(read, 255);
    // Which child wins is open; the first status collected sets what the others must match.
    if (agreed < 0) {
      agreed = read;
    }
    EXPECT_EQ(read, agreed);
  }
  Key key{};
  // No child offered 100, so reading it here would mean that the stored key was replaced.
  ASSERT_TRUE(read_machine_key(folder, filled(100), key));
  EXPECT_EQ(key[0], agreed);
}

TEST(MachineKey, AFileOfAnotherSizeIsNoKeyAndIsLeftAlone) {
  base::testing::TempFolder temp;
  // Size 0 matters by itself: an empty file is not taken for a key yet to be made.
  for (std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
    const auto folder = temp.path() / std::to_string(size);
    std::filesystem::create_directories(folder);
    const base::Bytes content(size, 0x5a);
    ASSERT_TRUE(write_state_file(folder / MACHINE_KEY_FILE, content, FileSecrecy::Secret));
    Key key{};
    auto read = read_machine_key(folder, filled(1), key);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is(base::ErrorKind::InvalidData)) << size;
    EXPECT_EQ(*read_file(folder / MACHINE_KEY_FILE), content);
  }
}

} // namespace
} // namespace quorvel::sys

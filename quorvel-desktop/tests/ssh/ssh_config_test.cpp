/*
 * Checks when the SSH config counts as set up by the app: it needs an Include line of the exact
 * form and the included file beside it. Each case builds its own .ssh-like folder on disk and
 * hands its path over, so the real home is not touched.
 */
#include "quorvel/desktop/ssh/ssh_config.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::desktop {
namespace {

// Blanks, tabs and a carriage return around the line are ignored. Inside it the match is exact: a
// lower-case "include" or a second blank does not count.
TEST(SshConfig, TheIncludeLineCountsOnlyWithTheAppsOwnFile) {
  const std::pair<std::string, bool> cases[] = {
      {"Include quorvel/config\n", true},
      {"Host *\n\t\tInclude quorvel/config\r\n", true},
      {"Host a\n  User b\n\n Include quorvel/config", true},
      {"include quorvel/config\n", false},
      {"Include  quorvel/config\n", false},
      {"Include quorvel/config.d\n", false},
      {"# Include quorvel/config\n", false},
      {"", false},
  };
  for (const auto& [text, has] : cases) {
    base::testing::TempFolder ssh;
    std::ofstream(ssh.path() / "config") << text;
    std::filesystem::create_directories(ssh.path() / "quorvel");
    std::ofstream(ssh.path() / "quorvel" / "config") << "Host x\n";
    EXPECT_EQ(ssh_config_has_app_entry(ssh.path()).value(), has) << text;

    // The same text without the included file must give false, even in the cases that were true.
    std::filesystem::remove(ssh.path() / "quorvel" / "config");
    EXPECT_FALSE(ssh_config_has_app_entry(ssh.path()).value()) << text;
  }
}

TEST(SshConfig, NoConfigIsNoEntryButAnUnreadableOneIsAnError) {
  base::testing::TempFolder ssh;
  EXPECT_EQ(ssh_config_has_app_entry(ssh.path()).value(), false);

  // The byte 0xFF never occurs in UTF-8. The Include line above it is intact, yet the answer is an
  // error and not true.
  std::ofstream(ssh.path() / "config") << "Include quorvel/config\n\xff\n";
  const base::Result<bool> not_text = ssh_config_has_app_entry(ssh.path());
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().chain_text(),
            "reading " + (ssh.path() / "config").string() + ": the file is not UTF-8 text");

  // A folder where the file should be cannot be read as one.
  std::filesystem::remove(ssh.path() / "config");
  std::filesystem::create_directories(ssh.path() / "config");
  EXPECT_FALSE(ssh_config_has_app_entry(ssh.path()));
}

} // namespace
} // namespace quorvel::desktop

// The SSH server's host keys as a forwarded port hands them out: the first 16 well-formed files
// of the right names, in path order.

#include "quorvel/agent/ports/ssh_host_keys.h"

#include "quorvel/base/testing/temp_folder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;

std::string key_of(int index) {
  return fmt::format("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsab{:04}", index);
}

TEST(SshHostKeys, TheFirstSixteenWellFormedKeysInPathOrder) {
  base::testing::TempFolder folder;
  const fs::path ssh = folder.path();
  for (int i = 0; i < 20; ++i) {
    std::ofstream(ssh / fmt::format("ssh_host_{:02}_key.pub", i)) << key_of(i) << " root@m\n";
  }
  // Left out: too large, two lines, a name that goes on, a folder, a link.
  std::ofstream(ssh / "ssh_host_00a_key.pub") << key_of(100) << std::string(9000, ' ');
  std::ofstream(ssh / "ssh_host_00b_key.pub") << key_of(101) << "\n" << key_of(102) << "\n";
  std::ofstream(ssh / "ssh_host_00c_key.pub.old") << key_of(103);
  fs::create_directory(ssh / "ssh_host_00d_key.pub");
  fs::create_symlink(ssh / "ssh_host_00_key.pub", ssh / "ssh_host_00e_key.pub");

  std::vector<std::string> want;
  for (int i = 0; i < 16; ++i) {
    want.push_back(key_of(i));
  }
  EXPECT_EQ(read_ssh_host_keys(ssh), want);
  EXPECT_TRUE(read_ssh_host_keys(ssh / "missing").empty());
}

} // namespace
} // namespace quorvel::agent

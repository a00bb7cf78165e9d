/*
 * Checks on a temporary folder that forget_membership succeeds with nothing to remove, deletes the
 * membership and the saved rules where they exist, and clears the routing decision, which is held
 * outside the folder.
 */
#include "quorvel/agent/membership/state_files.h"

#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/node/relay_fallback.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;

void write_bytes(const fs::path& path, const base::Bytes& bytes) {
  ASSERT_TRUE(sys::create_and_write_file(path, bytes, sys::FileSecrecy::Plain));
}

TEST(ForgetMembership, LeavesAFreshFolderAndUndecidesRouting) {
  base::testing::TempFolder folder;
  // Decided first, so that the nullopt below shows that the call cleared it.
  mesh::set_pq_only_routing(true);
  EXPECT_TRUE(forget_membership(folder.path()));
  EXPECT_EQ(mesh::pq_only_routing(), std::nullopt);
}

TEST(ForgetMembership, RemovesTheMembershipAndTheSavedRules) {
  base::testing::TempFolder folder;
  mesh::Membership membership{.control = std::string(64, 'a'), .network = "home", .name = "nas"};
  ASSERT_TRUE(mesh::save_control_toml(membership, folder.path()));
  write_bytes(folder.path() / "signed_rules", {1, 2, 3});

  EXPECT_TRUE(forget_membership(folder.path()));
  EXPECT_FALSE(fs::exists(folder.path() / mesh::MEMBERSHIP_FILE));
  EXPECT_FALSE(fs::exists(folder.path() / "signed_rules"));
  // The load succeeds and holds nullopt: having no membership is a normal state, not an error.
  EXPECT_EQ(mesh::load_control_toml(folder.path()).value(), std::nullopt);
}

} // namespace
} // namespace quorvel::agent

/*
 * Checks that save_membership_relays answers false when there is no membership file or the lists
 * are unchanged, true after a rewrite, and fails on a file that does not parse.
 */
#include "quorvel/mesh/node/membership.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::mesh {
namespace {

TEST(SaveMembershipRelays, RewritesTheFileOnlyWhenTheListsDiffer) {
  base::testing::TempFolder folder;
  EXPECT_EQ(save_membership_relays(folder.path(), {"http://a"}, {}), base::Result<bool>(false));

  Membership membership{.control = "c",
                        .network = "acme",
                        .name = "laptop",
                        .relays = {"http://a"},
                        .fallback = {"http://f"}};
  ASSERT_TRUE(save_control_toml(membership, folder.path()));
  EXPECT_EQ(save_membership_relays(folder.path(), {"http://a"}, {"http://f"}),
            base::Result<bool>(false));
  EXPECT_EQ(save_membership_relays(folder.path(), {"http://b", "http://a"}, {}),
            base::Result<bool>(true));
  auto saved = load_control_toml(folder.path());
  ASSERT_TRUE(saved && *saved);
  // Only the two lists change in the expected value, so the comparison also shows that the other
  // fields survived the rewrite.
  membership.relays = {"http://b", "http://a"};
  membership.fallback = {};
  EXPECT_EQ(**saved, membership);

  {
    // The block ends the stream's life, which writes out its buffer before the file is read.
    std::ofstream damaged(folder.path() / MEMBERSHIP_FILE);
    damaged << "control = [";
  }
  EXPECT_FALSE(save_membership_relays(folder.path(), {"http://a"}, {}));
}

} // namespace
} // namespace quorvel::mesh

/*
 * Runs the leave command on a temporary state folder and checks which files are gone afterwards.
 * The fixture lays out a joined machine with an authority store beside its state, and leave()
 * collects the printed lines. One test has a store whose update works, the other one whose update
 * fails.
 */
#include "quorvel/agent/program/leave_command.h"

#include "quorvel/agent/ports/control_ports.h"
#include "quorvel/agent/program/agent_main.h"

#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/rules/keeper/https_authorities.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;

void write_placeholder(const fs::path& path) {
  std::ofstream(path) << "x";
}

class LeaveCommandTest : public ::testing::Test {
protected:
  // A machine in a network whose authority it put into `store_`, with a certificate kept.
  LeaveCommandTest() {
    mesh::Membership membership{.control = std::string(64, 'a'), .network = "home", .name = "nas"};
    EXPECT_TRUE(mesh::save_control_toml(membership, state_));
    write_placeholder(state_ / CONTROL_PORTS_FILE);
    fs::create_directories(state_ / mesh::HTTPS_FOLDER);
    write_placeholder(state_ / mesh::HTTPS_FOLDER / "machine.pem");
    fs::create_directories(store_.folder);
    write_placeholder(store_.folder / "home.crt");
    write_placeholder(store_.folder / "other.crt");
    // The record names home.crt alone, although the store also holds other.crt; leaving may remove
    // just what is on the record.
    const std::vector<std::string> trusted{"home.crt"};
    EXPECT_TRUE(mesh::save_trusted_authorities(state_, trusted));
  }

  base::Result<void> leave() {
    return run_leave_command(state_, store_,
                             [this](std::string_view line) { printed_.emplace_back(line); });
  }

  // Declared before `state_` and `store_`, whose initializers ask it for its path.
  base::testing::TempFolder folder_;
  fs::path state_ = folder_.path();
  // The second value is the command that updates the store; `true` does nothing and succeeds.
  sys::AuthorityFolder store_{folder_.path() / "store", "true"};
  std::vector<std::string> printed_;
};

TEST_F(LeaveCommandTest, ForgetsTheNetworkItsHttpsFolderAndItsAuthorities) {
  ASSERT_TRUE(leave());
  EXPECT_EQ(printed_, std::vector<std::string>{"left the network; only devices in trusted_peers "
                                               "can connect now (restart the agent to apply)"});
  EXPECT_FALSE(fs::exists(state_ / mesh::MEMBERSHIP_FILE));
  EXPECT_FALSE(fs::exists(state_ / CONTROL_PORTS_FILE));
  EXPECT_FALSE(fs::exists(state_ / mesh::HTTPS_FOLDER));
  EXPECT_FALSE(fs::exists(store_.folder / "home.crt"));
  EXPECT_TRUE(fs::exists(store_.folder / "other.crt"));
  EXPECT_FALSE(fs::exists(state_ / mesh::HTTPS_TRUSTED_FILE));
}

TEST_F(LeaveCommandTest, AStoreThatCannotBeUpdatedStillLeavesAndKeepsTheRecordForNextTime) {
  // `false` exits with a failure, which stands for a store that cannot be refreshed.
  store_.update_command = "false";
  ASSERT_TRUE(leave());
  EXPECT_EQ(printed_.size(), 1U);
  EXPECT_FALSE(fs::exists(state_ / mesh::MEMBERSHIP_FILE));
  EXPECT_FALSE(fs::exists(state_ / mesh::HTTPS_FOLDER));
  // The record survives so that a later run still knows which authority to take out of the store.
  EXPECT_EQ(mesh::read_trusted_authorities(state_), std::vector<std::string>{"home.crt"});
}

} // namespace
} // namespace quorvel::agent

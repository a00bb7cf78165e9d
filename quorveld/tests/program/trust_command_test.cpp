/*
 * Runs the trust command against state folders in different conditions and compares the lines it
 * prints. Each test first writes what the folder should hold, such as a membership, saved rules or
 * trusted peers, and then calls run() for the status or for a reset. Printed lines and a failure's
 * message come back in one list, so the tests also see what was printed before a failure.
 */
#include "quorvel/agent/program/trust_command.h"

#include "../absent_control.h"
#include "../saved_rules.h"

#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/rules/check_code.h"
#include "quorvel/mesh/rules/rules_hashes.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;

using testing::ABSENT_CONTROL;
class TrustCommandTest : public ::testing::Test {
protected:
  // The lines printed, or the failure's message.
  std::vector<std::string> run(bool reset) {
    std::vector<std::string> lines;
    auto ran = run_trust_command(folder_.path(), reset,
                                 [&lines](std::string_view line) { lines.emplace_back(line); });
    // The failure goes behind the lines already printed, with a prefix that tells it apart from
    // them.
    if (!ran) {
      lines.push_back("failed: " + ran.error().message());
    }
    return lines;
  }
  // Writes the membership file directly and creates nothing else, so whatever else is in the
  // folder comes from the command or the test.
  void join(const std::string& network, const std::string& name) {
    std::ofstream(folder_.path() / "control.toml")
        << mesh::membership_toml({std::string(ABSENT_CONTROL), network, name, {}, {}, {}, false});
  }

  base::testing::TempFolder folder_;
};

TEST_F(TrustCommandTest, OutsideANetworkItCountsTheTrustedPeersAndHasNothingToForget) {
  std::ofstream(folder_.path() / "trusted_peers") << ABSENT_CONTROL << "\n";
  EXPECT_EQ(run(false),
            (std::vector<std::string>{"network: none", "trusted peers of this machine alone: 1"}));
  EXPECT_EQ(run(true),
            (std::vector<std::string>{
                "failed: this machine is not in a network, so there are no rules to forget"}));
}

TEST_F(TrustCommandTest, ANetworkWithoutSignedRulesBelievesItsControlPlane) {
  join("home\x1b[2J", "nas");
  EXPECT_EQ(run(false),
            (std::vector<std::string>{
                "network: home\\u{1b}[2J (as nas)",
                std::string("rules: not signed; this machine believes its control plane"),
                "trusted peers of this machine alone: 0"}));
  // join() wrote no key, so the status run itself must have made it.
  EXPECT_TRUE(fs::exists(folder_.path() / "device.key"));
}

TEST_F(TrustCommandTest, DamagedSavedRulesAreSignedButNotHeldAndAResetForgetsThemOnce) {
  join("home", "nas");
  // A rules log that cannot be read still marks the network as signed; the machine does not fall
  // back to believing its control plane, and the status adds a line with the problem.
  std::ofstream(folder_.path() / mesh::RULES_LOG_FILE_NAME) << "not a rules log";
  const std::vector<std::string> status = run(false);
  ASSERT_EQ(status.size(), 4u);
  EXPECT_EQ(status[1], "rules: signed, but this machine does not have them yet");
  EXPECT_TRUE(status[2].starts_with("problem: ")) << status[2];
  EXPECT_EQ(status[3], "trusted peers of this machine alone: 0");

  EXPECT_EQ(run(true), (std::vector<std::string>{
                           "this machine forgot the signed rules of home and believes the next "
                           "ones it hears of",
                           std::string("compare their fingerprint with `qv network trust` on an "
                                       "admin's device: `quorveld trust`")}));
  EXPECT_FALSE(fs::exists(folder_.path() / mesh::RULES_LOG_FILE_NAME));
  // The first reset deleted the log, so a second finds nothing to forget, and says so without
  // failing.
  EXPECT_EQ(run(true), (std::vector<std::string>{"this machine has no signed rules"}));
}

TEST_F(TrustCommandTest, HeldRulesShowTheNewestVersionItsSignersAndWhetherARecoveryCodeExists) {
  join("office", "nas");
  const mesh::testing::RulesChainBuilder chain = testing::two_admins_chain();
  testing::save_chain(folder_.path(), ABSENT_CONTROL, chain);

  const auto fingerprint = [&chain](std::size_t version) {
    // Versions count from 1 and the list from 0, so version 2 is versions()[1].
    return mesh::format_check_code(
        mesh::signers_fingerprint(chain.versions()[version - 1].header.header));
  };
  // If both versions had the same fingerprint, the status below could show the older one
  // unnoticed.
  EXPECT_NE(fingerprint(1), fingerprint(2));
  EXPECT_EQ(run(false), (std::vector<std::string>{
                            "network: office (as nas)", "rules: signed, version 2",
                            "fingerprint: " + fingerprint(2), "signed by: admin-1, admin-2",
                            "recovery code: yes", "trusted peers of this machine alone: 0"}));
}

TEST_F(TrustCommandTest, AMachineThatJoinedWithATicketOfSignedRulesWaitsForThem) {
  join("office", "nas");
  // No rules log is saved here, just the keeper's state with the anchor from the ticket. That
  // alone is enough for the status to say "signed" instead of "not signed", and there is no
  // problem line because nothing is damaged.
  mesh::KeeperState anchored;
  anchored.ticket_anchor = mesh::TicketAnchor{3, {}};
  testing::save_keeper_state(folder_.path(), ABSENT_CONTROL, anchored);
  EXPECT_EQ(run(false),
            (std::vector<std::string>{"network: office (as nas)",
                                      "rules: signed, but this machine does not have them yet",
                                      "trusted peers of this machine alone: 0"}));
}

TEST_F(TrustCommandTest, AControlPlaneIdThatDoesNotReadFailsBeforeTheNetworkLine) {
  std::ofstream(folder_.path() / "control.toml")
      << mesh::membership_toml({"nonsense", "home", "nas", {}, {}, {}, false});
  const std::vector<std::string> lines = run(false);
  // A single line means that the id was read before anything was printed, so no network line
  // stands above the failure.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("failed: ")) << lines[0];
}

} // namespace
} // namespace quorvel::agent

/*
 * Checks how the firewall rule for private networks is set, removed and looked up, with recorded
 * commands in place of nft, so no real firewall is touched. The tests hand a journal and a rules
 * object to the calls under test, then read back the entries, the journal file and the text nft
 * would have been given. An answer queued on the recorder makes the next command fail or return a
 * listing.
 */
#include "quorvel/net/network/firewall/private_network_rule.h"

#include "../../addresses.h"
#include "quorvel/net/testing/journal_watching_runner.h"

#include "quorvel/sys/testing/recorded_commands.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvel::net {
namespace {
using testing::address;
using testing::net;
using testing::v4;
using testing::v6;

class PrivateNetworkRuleTest : public ::testing::Test {
protected:
  // A journal whose file cannot be written: its folder is not there.
  void break_journal() { journal_.path = folder_.path() / "gone" / JOURNAL_FILE; }

  base::testing::TempFolder folder_;
  // The members are built in this order: the journal's path needs folder_, and rules_ needs nft_.
  ChangeJournal journal_{folder_.path() / JOURNAL_FILE, {}};
  sys::testing::RecordedCommands nft_;
  sys::FirewallRules rules_{nft_};
};

TEST(PrivateNetworkRanges, EachNetworksRangeBeforeItsPrefixAndNoRangeWithoutOne) {
  const std::vector<PrivateNetwork> networks{{v4("198.18.16.0"), v6("fd12:3456:789a::")},
                                             {std::nullopt, v6("fd00:1::")}};
  EXPECT_EQ(private_network_ranges(networks),
            (std::vector<sys::AddressRange>{
                {address("198.18.16.0"), address("198.18.31.255")},
                {address("fd12:3456:789a::"), address("fd12:3456:789a:ffff:ffff:ffff:ffff:ffff")},
                {address("fd00:1::"), address("fd00:1:0:ffff:ffff:ffff:ffff:ffff")}}));
}

TEST_F(PrivateNetworkRuleTest, TheRuleIsJournalledBeforeItIsSetAndForgottenOnceItIsGone) {
  const std::vector<PrivateNetwork> networks{{v4("198.18.16.0"), v6("fd12:3456:789a::")}};
  testing::JournalWatchingRunner watching(journal_.path);
  sys::FirewallRules watched(watching);
  watching.fails = "/usr/sbin/nft -f -: no such table";
  EXPECT_FALSE(set_private_network_rule(journal_, watched, networks));
  EXPECT_EQ(watching.journal_there, std::vector<bool>{true}) << "journalled before nft ran";
  // The failed set still leaves its entry, so a later removal knows there may be something to take
  // away.
  EXPECT_EQ(journal_.changes, std::vector<Change>{Change{Change::Firewall{}}});

  ASSERT_TRUE(set_private_network_rule(journal_, rules_, networks));
  ASSERT_EQ(nft_.commands().size(), 1u);
  EXPECT_NE(nft_.commands()[0].input.find("198.18.16.0-198.18.31.255"), std::string::npos);

  // Only the next command gets this error, so the first removal fails and the same call right
  // after it succeeds.
  nft_.answer(base::Error("/usr/sbin/nft -f -: busy"));
  EXPECT_FALSE(remove_private_network_rule(journal_, rules_));
  EXPECT_EQ(journal_.changes.size(), 1u) << "a rule that did not go stays journalled";
  ASSERT_TRUE(remove_private_network_rule(journal_, rules_));
  EXPECT_TRUE(journal_.changes.empty());
  EXPECT_FALSE(std::filesystem::exists(journal_.path));

  const std::size_t ran = nft_.commands().size();
  EXPECT_TRUE(remove_private_network_rule(journal_, rules_));
  EXPECT_EQ(nft_.commands().size(), ran) << "without a journal entry nothing runs";
}

TEST_F(PrivateNetworkRuleTest, NothingIsSetWhenTheJournalCannotBeWritten) {
  break_journal();
  EXPECT_FALSE(
      set_private_network_rule(journal_, rules_, {{{v4("198.18.16.0"), v6("fd12:3456:789a::")}}}));
  // The journal is written first, and its failure ends the call before nft is run.
  EXPECT_TRUE(nft_.commands().empty());
}

TEST_F(PrivateNetworkRuleTest, StrictSubnetsAreRangesAndTakingThemAwayNeverFails) {
  ASSERT_TRUE(set_strict_subnets(rules_, {{net("10.1.2.0", 24), net("192.0.2.9", 32)}}));
  ASSERT_EQ(nft_.commands().size(), 1u);
  EXPECT_NE(nft_.commands()[0].input.find("10.1.2.0-10.1.2.255"), std::string::npos);
  EXPECT_NE(nft_.commands()[0].input.find("192.0.2.9"), std::string::npos);

  // Clearing the subnets sends its command, gets the error and still reports success; the count of
  // 2 shows that it was tried.
  nft_.answer(base::Error("/usr/sbin/nft -f -: busy"));
  EXPECT_TRUE(set_strict_subnets(rules_, {}));
  EXPECT_EQ(nft_.commands().size(), 2u);
}

TEST_F(PrivateNetworkRuleTest, AFirewallThatCannotBeAskedHasNoRule) {
  nft_.answer(base::Error("/usr/sbin/nft -j list table inet quorvel: no such table"));
  EXPECT_FALSE(private_network_rule_present(rules_));
  // The accepts without the guards let the LAN in: the rule is not there.
  nft_.answer(std::string(R"({"nftables": [{"rule": {"chain": "input", "comment": "Quorvel"}}]})"));
  EXPECT_FALSE(private_network_rule_present(rules_));
  // With both guard chains listed beside input, the rule counts as present.
  nft_.answer(std::string(R"({"nftables": [{"rule": {"chain": "guard_in", "comment": "Quorvel"}},
                                           {"rule": {"chain": "input", "comment": "Quorvel"}},
                                           {"rule": {"chain": "guard_out", "comment": "Quorvel"}}]})"));
  EXPECT_TRUE(private_network_rule_present(rules_));
}

} // namespace
} // namespace quorvel::net

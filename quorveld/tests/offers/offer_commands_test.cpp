/*
 * Runs the subnet and exit commands on a temporary state folder and compares the exact lines they
 * print and the errors they return. A test first puts offers, a membership, signed rules or
 * markers of the control plane's answers into the folder, then asks through the fixture's subnet()
 * and exit(). The fixture starts no agent, so the files are what carries state from one command to
 * the next. Together the tests fix which state wins when several files speak about the same offer.
 */
#include "quorvel/agent/offers/offer_commands.h"

#include "quorvel/agent/offers/offer_files.h"

#include "../absent_control.h"
#include "../saved_rules.h"
#include "offered_net.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/membership.h"

#include "quorvel/proto/network_text.h"

#include "quorvel/base/clock.h"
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
using testing::net;

class OfferCommands : public ::testing::Test {
protected:
  // What one command did: its result, and the lines it handed to the callback, in order. A
  // withdrawal that fails leaves the lines empty.
  struct Printed {
    base::Result<void> result;
    std::vector<std::string> lines;
  };

  // The text in system goes into the commands that the output suggests and brings its own trailing
  // space: "--system " gives `quorveld --system subnet list`, the empty default `quorveld subnet
  // list`.
  Printed subnet(const SubnetCommand& command, std::string_view system = "") {
    Printed printed;
    printed.result = run_subnet_command(folder(), system, command, collect(printed));
    return printed;
  }
  Printed exit(const ExitCommand& command, std::string_view system = "") {
    Printed printed;
    printed.result = run_exit_command(folder(), system, command, collect(printed));
    return printed;
  }

  // Makes the machine a member of "office". sign_rules() saves its chain with the same control
  // value, so that the membership and the rules name one control plane.
  void join() {
    mesh::Membership membership;
    membership.control = ABSENT_CONTROL;
    membership.network = "office";
    membership.name = "nas";
    // The unnamed stream closes at the end of this statement, so the text is in the file before a
    // command reads it.
    std::ofstream(folder() / "control.toml") << mesh::membership_toml(membership);
  }

  // Signed rules that approve `approved` behind this machine and, when `exit`, this machine
  // as an exit.
  void sign_rules(const std::vector<proto::Subnet>& approved, bool exit) {
    const mesh::testing::DeviceKeys admin = mesh::testing::device_keys(1);
    const std::vector<const mesh::testing::DeviceKeys*> admins = {&admin};
    mesh::Document document = mesh::testing::network_of(admins, 1, true);
    const crypto::EndpointId me = mesh::load_or_create_device_key(folder()).value().id();
    // The second device of the generated network becomes this machine, under the id of the key
    // kept in the folder. The approvals below name the same id; with another one they would
    // approve some other device's offers.
    document.devices[1].id = me;
    for (const proto::Subnet& subnet : approved) {
      // Each approval takes the next free number and moves the counter on: starting from 7, two
      // subnets would get 7 and 8, and an exit after them 9.
      document.subnets.approved.push_back({document.next++, me, subnet});
    }
    if (exit) {
      document.exits.approved.push_back({document.next++, me});
    }
    mesh::testing::RulesChainBuilder chain;
    chain.add(document, admin, base::unix_time_ms());
    testing::save_chain(folder(), ABSENT_CONTROL, chain);
  }

  fs::path folder() const { return folder_.path(); }

  // The callback holds a reference to printed, so it may run only while that object lives;
  // subnet() and exit() use it within a single command. Lines are copied, since a string_view does
  // not own its text.
  static std::function<void(std::string_view)> collect(Printed& printed) {
    return [&printed](std::string_view line) {
      printed.lines.emplace_back(line);
    };
  }

  // GoogleTest builds a new fixture for each test, so offers and markers do not carry over from
  // one test to the next.
  base::testing::TempFolder folder_;
};

TEST_F(OfferCommands, OfferingSaysWhatHappenedAndWhereToLook) {
  const Printed first = subnet(SubnetOffer{net("192.168.1.0/24")}, "--system ");
  ASSERT_TRUE(first.result) << first.result.error().chain_text();
  EXPECT_EQ(first.lines,
            (std::vector<std::string>{
                "this machine offers 192.168.1.0/24; a running agent notices by itself",
                std::string("nobody can use it before an admin approves it: in the app, or with "
                            "`qv subnet approve`"),
                "`quorveld --system subnet list` shows what became of it"}));
  // Offering a listed network again still ends with the hint where to look; what changes is the
  // opening line.
  const Printed again = subnet(SubnetOffer{net("192.168.1.0/24")});
  EXPECT_EQ(again.lines.front(), "192.168.1.0/24 was offered already");
  EXPECT_EQ(again.lines.back(), "`quorveld subnet list` shows what became of it");
  // A bare address is a network of one host and is printed back without a length.
  EXPECT_EQ(subnet(SubnetOffer{net("10.0.0.5")}).lines.front(),
            "this machine offers 10.0.0.5; a running agent notices by itself");

  const Printed withdrawn = subnet(SubnetWithdraw{net("10.0.0.5")});
  EXPECT_EQ(withdrawn.lines, (std::vector<std::string>{"this machine no longer offers 10.0.0.5; "
                                                       "a running agent ends its connections in "
                                                       "a moment"}));
  // Unlike a repeated offer, withdrawing a network that is not listed is an error, and nothing is
  // printed.
  const Printed unlisted = subnet(SubnetWithdraw{net("10.0.0.5")});
  ASSERT_FALSE(unlisted.result);
  EXPECT_EQ(unlisted.result.error().message(), "this machine does not offer 10.0.0.5");
  EXPECT_TRUE(unlisted.lines.empty());
}

// The keeper of a network is opened once a process and reads its log then: each test signs
// its rules, if at all, before the first question.
TEST_F(OfferCommands, OutsideSignedRulesNoOfferIsInUse) {
  EXPECT_EQ(
      subnet(SubnetList{}, "--system ").lines,
      (std::vector<std::string>{
          "this machine offers no network: `quorveld --system subnet offer 192.168.1.0/24`"}));
  // One network fits the column and one does not: 14 characters are padded to 20 and followed by
  // two spaces, while 24 characters get just the two spaces.
  for (const char* offered : {"192.168.1.0/24", "fd00:1234:5678:9abc::/64"}) {
    ASSERT_TRUE(add_subnet_offer(folder(), net(offered)).value());
  }
  // The column is 20 wide and never cuts a network.
  EXPECT_EQ(subnet(SubnetList{}).lines,
            (std::vector<std::string>{
                "192.168.1.0/24        not in use: this machine is in no network",
                "fd00:1234:5678:9abc::/64  not in use: this machine is in no network"}));
  EXPECT_EQ(
      exit(ExitStatus{}, "--system ").lines,
      (std::vector<std::string>{"this machine is not an exit: `quorveld exit offer` offers it"}));
  ASSERT_TRUE(offer_exit(folder()).value());
  EXPECT_EQ(exit(ExitStatus{}).lines,
            (std::vector<std::string>{"offered, and not in use: this machine is in no network"}));

  // Joining changes only the reason. The offers stay in their files, and a membership without a
  // saved chain counts as a network whose rules are not signed.
  join();
  EXPECT_EQ(subnet(SubnetList{}).lines.front(),
            "192.168.1.0/24        not in use: the rules of the network are not signed (an admin "
            "can turn that on)");
  EXPECT_EQ(exit(ExitStatus{}).lines,
            (std::vector<std::string>{"offered, and not in use: the rules of the network are not "
                                      "signed (an admin can turn that on)"}));
}

TEST_F(OfferCommands, WithSignedRulesTheListSaysHowFarEachOfferGot) {
  // One offer for each fate: the first gets approved, the second is refused further down, and the
  // third is left without a decision.
  for (const char* offered : {"192.168.1.0/24", "10.1.0.0/16", "fd00:1234:5678:9abc::/64"}) {
    ASSERT_TRUE(add_subnet_offer(folder(), net(offered)).value());
  }
  join();
  sign_rules({net("192.168.1.0/24")}, false);
  // The control plane never answered: what the rules do not approve was not sent.
  EXPECT_EQ(
      subnet(SubnetList{}).lines,
      (std::vector<std::string>{
          "192.168.1.0/24        approved",
          "10.1.0.0/16           not sent yet: is the agent running, and the control plane there?",
          "fd00:1234:5678:9abc::/64  not sent yet: is the agent running, and the control plane "
          "there?"}));
  std::ofstream(folder() / SUBNET_REFUSED_FILE) << "# An admin said no to these.\n"
                                                << "10.1.0.0/16\n192.168.1.0/24\n";
  EXPECT_EQ(subnet(SubnetList{}).lines,
            (std::vector<std::string>{"192.168.1.0/24        approved",
                                      "10.1.0.0/16           an admin said no",
                                      "fd00:1234:5678:9abc::/64  waits for an admin"}));
}

TEST_F(OfferCommands, OfferingAndWithdrawingTheExitSayWhatHappened) {
  const Printed offered = exit(ExitOffer{}, "--system ");
  EXPECT_EQ(
      offered.lines,
      (std::vector<std::string>{
          "this machine offers to be an exit; a running agent notices by itself",
          "nobody can use it before an admin approves it: in the app, or with `qv exit approve`",
          "`quorveld --system exit status` shows what became of it"}));
  EXPECT_EQ(exit(ExitOffer{}).lines.front(), "this machine was offered already");
  // Opening the stream creates the file. It stays empty, because the marker counts by being there
  // and not by its content.
  std::ofstream(folder() / EXIT_REFUSED_FILE).flush();
  EXPECT_EQ(
      exit(ExitWithdraw{}).lines,
      (std::vector<std::string>{
          "this machine is no longer an exit; a running agent ends its connections in a moment"}));
  // The first withdrawal removed the offer, so the second has nothing to withdraw and fails,
  // whereas a second offer merely says so.
  const Printed twice = exit(ExitWithdraw{});
  ASSERT_FALSE(twice.result);
  EXPECT_EQ(twice.result.error().message(), "this machine is not offered as an exit");
  // The markers are the running agent's to remove.
  EXPECT_TRUE(fs::exists(folder() / EXIT_REFUSED_FILE));
}

TEST_F(OfferCommands, WithSignedRulesTheExitStatusFollowsTheAnswers) {
  ASSERT_TRUE(offer_exit(folder()).value());
  join();
  sign_rules({}, false);
  // A null marker stands for a step that creates no file.
  struct Step {
    const char* name;
    const char* marker;
    std::string_view want;
  };
  const Step steps[] = {
      {"never answered", nullptr,
       "offered, and not sent yet: is the agent running, and the control plane there?"},
      {"known", "exit_known", "offered, and waits for an admin"},
      {"refused", "exit_refused", "offered, and an admin said no"},
  };
  // The steps build on each other and their order matters: exit_known is still there when
  // exit_refused is added, so the last step also shows that a refusal outweighs "known".
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.marker != nullptr) {
      std::ofstream(folder() / step.marker).flush();
    }
    const Printed status = exit(ExitStatus{});
    ASSERT_TRUE(status.result) << status.result.error().chain_text();
    EXPECT_EQ(status.lines, (std::vector<std::string>{std::string(step.want)}));
  }
}

TEST_F(OfferCommands, AnApprovedExitIsApprovedWhateverTheMarkersSay) {
  ASSERT_TRUE(offer_exit(folder()).value());
  // The refusal lies beside an approval in the signed rules. The rules are decisive, and markers
  // matter just for an offer that the rules do not approve.
  std::ofstream(folder() / EXIT_REFUSED_FILE).flush();
  join();
  sign_rules({}, true);
  EXPECT_EQ(exit(ExitStatus{}).lines,
            (std::vector<std::string>{
                "offered and approved: devices that a rule names leave through it"}));
}

TEST_F(OfferCommands, AMembershipWhoseControlPlaneDoesNotReadIsAFailure) {
  ASSERT_TRUE(offer_exit(folder()).value());
  std::ofstream(folder() / "control.toml")
      << "control = \"\"\nnetwork = \"office\"\nname = \"nas\"\n";
  // A membership that cannot be read must not pass for none at all: the command fails and does not
  // report that the machine is in no network.
  EXPECT_FALSE(exit(ExitStatus{}).result);
  ASSERT_TRUE(add_subnet_offer(folder(), net("10.1.0.0/16")).value());
  EXPECT_FALSE(subnet(SubnetList{}).result);
}

} // namespace
} // namespace quorvel::agent

// Saving and stopping what a machine serves over HTTPS from an admin's device, against a
// control plane on loopback that takes every version handed in: the fronts the rules keep,
// how many versions were handed in, and the texts people see.

#include "quorvel/mesh/https/served_fronts.h"

#include "quorvel/mesh/rules/https_fronts.h"

#include "quorvel/proto/control_reply.h"

#include "https_rules_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using proto::Front;
using testing::TrustReply;
using testing::TrustRequest;

constexpr std::chrono::seconds SERVE_LIMIT{20};

// A test puts rules and the scripted control plane in place first, then calls the wrappers.
// finish() turns each pending call into its plain result, so the change is made when they return.
class ServedFrontsTest : public testing::HttpsRulesFixture {
protected:
  base::Result<void> serve_on(std::string machine, Front front) {
    return finish(
        serve_front_on_machine(asker(), std::move(machine), std::move(front), SERVE_LIMIT));
  }
  // Stopping what is not served succeeds with false; true means that a front was taken away. No
  // name stands for the front kept without one.
  base::Result<bool> stop_on(std::string machine, std::optional<std::string> name) {
    return finish(stop_front_on_machine(asker(), std::move(machine), std::move(name), SERVE_LIMIT));
  }
  // The machine "machine-<n>"; the network's one admin's device comes first.
  proto::EndpointId machine(std::size_t n) const { return rules().devices[1 + n].id; }
};

// Fronts are told apart by machine and name together. `own` and `other` both have no name on
// machine-0, so the second replaces the first, while `named` is added for machine-1. Three changes
// hand in three versions; the repeated save hands in none.
TEST_F(ServedFrontsTest, AFrontReplacesTheOneUnderItsNameAndTheSameFrontSignsNothing) {
  start(https_network());
  const Front own{std::nullopt, "3100", std::nullopt};
  ASSERT_TRUE(serve_on("machine-0", own));
  EXPECT_EQ(rules().fronts, (std::vector<MachineFront>{{machine(0), own}}));
  EXPECT_EQ(given_versions_, 1u);

  // Kept as typed: the cleaned target is only for the checks.
  const Front other{std::nullopt, " http://10.0.0.5:80/ ", "wiki.lan"};
  ASSERT_TRUE(serve_on("machine-0", other));
  const Front named{"machine-1.office.quorvel", "8080", std::nullopt};
  ASSERT_TRUE(serve_on("machine-1", named));
  EXPECT_EQ(rules().fronts, (std::vector<MachineFront>{{machine(0), other}, {machine(1), named}}));
  EXPECT_EQ(given_versions_, 3u);

  // Saved again while another machine's front comes after it: still nothing to sign.
  auto again = serve_on("machine-0", other);
  // A changed front goes to the end of the list, so taking out an equal front and adding it again
  // would swap the two entries, differ from the kept rules and be handed in as a fourth version.
  ASSERT_TRUE(again) << again.error().chain_text();
  EXPECT_EQ(given_versions_, 3u);
  EXPECT_EQ(rules().fronts, (std::vector<MachineFront>{{machine(0), other}, {machine(1), named}}));
}

TEST_F(ServedFrontsTest, ANameOfARecordLeadingToTheMachineMayBeServed) {
  Document document = https_network();
  // The record is what makes the name servable on machine-0. It does not lead to machine-1, so the
  // same front is refused there.
  document.dns.records.push_back(
      {"files.office.quorvel", {proto::DnsTarget::Machine{"machine-0"}}});
  start(document);
  const Front files{"files.office.quorvel", "10.0.0.5:80", std::nullopt};
  auto served = serve_on("machine-0", files);
  ASSERT_TRUE(served) << served.error().chain_text();
  auto elsewhere = serve_on("machine-1", files);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().chain_text(),
            "files.office.quorvel does not lead to machine-1: a machine serves under its own "
            "name, and names with a record such as `files.office.quorvel -> machine-1`");
  EXPECT_EQ(rules().fronts, (std::vector<MachineFront>{{machine(0), files}}));
}

TEST_F(ServedFrontsTest, ARefusedFrontHandsNothingIn) {
  Document document = https_network();
  // Machine-1 serves as much as a machine may, one of them under its own name.
  document.fronts.push_back({document.devices[2].id, Front{std::nullopt, "3000", std::nullopt}});
  // The front without a name plus n1.lan to n15.lan makes 16, the limit. Written straight into the
  // document, they need no records leading to machine-1.
  for (int i = 1; i < 16; ++i) {
    document.fronts.push_back(
        {document.devices[2].id, Front{"n" + std::to_string(i) + ".lan", "3000", std::nullopt}});
  }
  start(document);
  // A copy, because rules() returns a reference into what the keeper holds.
  const std::vector<MachineFront> before = rules().fronts;
  struct Case {
    std::string machine;
    Front front;
    std::string text;
  };
  // In the second row both machine and target are wrong and the target's text wins, so the target
  // is checked before the machine is looked up. `Machine-0` shows that the lookup minds case. The
  // last row writes out machine-1's own name: that is not the same as no name, so it would be a
  // seventeenth front instead of a replacement.
  const std::vector<Case> cases = {
      {"machine-0",
       {std::nullopt, "nas.lan:80", std::nullopt},
       "admins choose a port or an address, such as 3100 or 10.0.0.5:80; a name is for the "
       "machine's administrator"},
      {"machine-9",
       {std::nullopt, "nas.lan:80", std::nullopt},
       "admins choose a port or an address, such as 3100 or 10.0.0.5:80; a name is for the "
       "machine's administrator"},
      {"machine-0", {std::nullopt, "0", std::nullopt}, "port 0 is no port"},
      {"machine-0", {"Files!", "3100", std::nullopt}, "Files! is not a name"},
      {"machine-9", {std::nullopt, "3100", std::nullopt}, "no machine is called machine-9"},
      {"Machine-0", {std::nullopt, "3100", std::nullopt}, "no machine is called Machine-0"},
      {"admin-1",
       {std::nullopt, "3100", std::nullopt},
       "admin-1 is not a machine; only machines serve over HTTPS"},
      {"machine-0",
       {"machine-1.office.quorvel", "3100", std::nullopt},
       "machine-1.office.quorvel does not lead to machine-0: a machine serves under its own "
       "name, and names with a record such as `machine-1.office.quorvel -> machine-0`"},
      {"machine-0",
       {"office.quorvel", "3100", std::nullopt},
       "office.quorvel does not lead to machine-0: a machine serves under its own name, and "
       "names with a record such as `office.quorvel -> machine-0`"},
      {"machine-1",
       {"machine-1.office.quorvel", "3100", std::nullopt},
       "a machine serves at most 16 things over HTTPS"},
  };
  for (const Case& c : cases) {
    auto refused = serve_on(c.machine, c.front);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().chain_text(), c.text);
  }
  EXPECT_EQ(given_versions_, 0u);
  EXPECT_EQ(rules().fronts, before);

  // Replacing one of machine-1's fronts stays within its limit.
  const Front replaced{std::nullopt, "4000", std::nullopt};
  // One front goes and one comes, so 16 stay 16. The new one stands last, although the one it
  // replaces was first.
  auto fine = serve_on("machine-1", replaced);
  ASSERT_TRUE(fine) << fine.error().chain_text();
  EXPECT_EQ(rules().fronts.back(), (MachineFront{machine(1), replaced}));
  EXPECT_EQ(rules().fronts.size(), 16u);
}

TEST_F(ServedFrontsTest, StoppingRemovesOnlyTheNameAskedForOfThatMachine) {
  Document document = https_network();
  // Taken from the document, because machine() reads the kept rules and there are none before
  // start().
  const proto::EndpointId zero = document.devices[1].id;
  const proto::EndpointId one = document.devices[2].id;
  const Front own{std::nullopt, "3100", std::nullopt};
  const Front wiki{"wiki.lan", "3200", std::nullopt};
  document.fronts = {{zero, own}, {zero, wiki}, {one, own}};
  start(document);

  struct Case {
    std::string machine;
    std::optional<std::string> name;
    bool removed;
    std::vector<MachineFront> left;
    std::size_t given;
  };
  // The rows run in order on the same rules, so `left` and `given` carry over. Stopping
  // machine-0's front without a name raises the count to 1; asking again finds nothing and leaves
  // it there. machine-1 does not serve wiki.lan, so machine-0's front of that name stays until the
  // last row.
  const std::vector<Case> cases = {
      {"machine-0", "files.lan", false, {{zero, own}, {zero, wiki}, {one, own}}, 0},
      {"machine-0", std::nullopt, true, {{zero, wiki}, {one, own}}, 1},
      {"machine-0", std::nullopt, false, {{zero, wiki}, {one, own}}, 1},
      {"machine-1", "wiki.lan", false, {{zero, wiki}, {one, own}}, 1},
      {"machine-0", "wiki.lan", true, {{one, own}}, 2},
  };
  for (const Case& c : cases) {
    auto stopped = stop_on(c.machine, c.name);
    ASSERT_TRUE(stopped) << stopped.error().chain_text();
    EXPECT_EQ(*stopped, c.removed) << c.machine << " " << c.name.value_or("");
    EXPECT_EQ(rules().fronts, c.left);
    EXPECT_EQ(given_versions_, c.given);
  }
  // An unknown machine is an error and not false, so a mistyped name cannot pass for a front
  // already stopped.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"machine-7", "no machine is called machine-7"},
           {"admin-1", "admin-1 is not a machine; only machines serve over HTTPS"}}) {
    auto refused = stop_on(name, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain_text(), text);
  }
}

TEST_F(ServedFrontsTest, OnlyAnAdminsDeviceOfSignedRulesChangesWhatIsServed) {
  // Both the keeper and the control plane have another chain, in whose rules this device is no
  // admin's device.
  keep(other_chain().state());
  serve([](const TrustRequest&) { return testing::state_reply(other_chain().state(2, 3)); });
  const Front own{std::nullopt, "3100", std::nullopt};
  auto served = serve_on("machine-0", own);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().chain_text(), "only admin devices can do this");
  auto stopped = stop_on("machine-0", std::nullopt);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().chain_text(), "only admin devices can do this");
  // Questions about the rules are allowed, so the loop looks for a version handed in and not for
  // an empty list.
  for (const TrustRequest& request : asked_) {
    EXPECT_FALSE(std::holds_alternative<TrustRequest::Give>(request.value));
  }
}

TEST_F(ServedFrontsTest, UnsignedRulesServeNothing) {
  // Nothing is kept here, so the calls learn that the rules are unsigned from the answers; the
  // control reply and the signed-rules protocol agree on it.
  signed_answer_ = proto::ControlReply{proto::ControlReply::SignedRules{std::nullopt, false}};
  serve([](const TrustRequest&) { return TrustReply{TrustReply::Unsigned{}}; });
  const std::string text = "HTTPS needs signed rules, so that only an admin's device can make a "
                           "certificate: turn them on with `qv network trust on` or in the app";
  auto served = serve_on("machine-0", Front{std::nullopt, "3100", std::nullopt});
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().chain_text(), text);
  auto stopped = stop_on("machine-0", std::nullopt);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().chain_text(), text);
}

} // namespace
} // namespace quorvel::mesh

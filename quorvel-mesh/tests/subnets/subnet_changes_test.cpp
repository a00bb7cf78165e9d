// Approving offered subnets and adding rules for subnets in the signed rules of an admin's
// device, and the subnets overview, against a control plane on loopback whose answers the test
// scripts.

#include "quorvel/mesh/subnets/subnet_changes.h"

#include "quorvel/mesh/rules/client/rules_invite.h"
#include "quorvel/mesh/rules/draft/rules_draft_rules.h"
#include "quorvel/mesh/rules/rules_check.h"

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/network_messages.h"

#include "../scripted_trust_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using namespace std::chrono_literals;
using proto::Selector;
using proto::SubnetOffer;
using proto::SubnetReply;
using proto::SubnetRequest;
using proto::TrustReply;
using proto::TrustRequest;
using testing::state_reply;

constexpr std::chrono::seconds CHANGE_LIMIT = 20s;

// The one machine of the fixture's networks.
EndpointId machine() {
  EndpointId::Array bytes{};
  // The id is built from the same bytes on each call, four zeros and then 0x6d, so separate calls
  // compare equal.
  bytes.fill(0x6d);
  bytes[0] = bytes[1] = bytes[2] = bytes[3] = 0;
  return EndpointId(bytes);
}
proto::Subnet network_of_text(std::string_view address, std::uint8_t length) {
  // The address has to be one that parses, because the result is dereferenced directly.
  return {*base::IpAddress::parse(address), length};
}
const proto::Subnet OFFERED = network_of_text("10.1.0.0", 24);

class SubnetChangesTest : public testing::ScriptedTrustFixture {
protected:
  // The control plane holds what the device keeps, takes every version handed in, and lists
  // `offers_`.
  void serve_rules(const proto::TrustState& state) {
    keep(state);
    serve([this](const TrustRequest& request) {
      // A version handed in is acknowledged but not stored on this side, so the tests look for the
      // outcome of a change in keeper_. Other requests get the same scripted state each time.
      if (std::holds_alternative<TrustRequest::Give>(request.value)) {
        return TrustReply{TrustReply::Done{}};
      }
      return state_reply(own_versions(3, 3));
    });
    serve_offers();
  }
  void serve_offers() {
    // The lambda captures this and reads offers_ when a request arrives, so a test can still
    // change the offers after serving has begun.
    subnet_answer_ = [this](const SubnetRequest&) {
      return SubnetReply{SubnetReply::Offers{offers_}};
    };
  }
  void serve_unsigned() {
    // The control reply and the trust reply both have to say that the rules are unsigned, or the
    // scripted control plane would contradict itself. Offers are served all the same, since they
    // do not depend on signed rules.
    signed_answer_ = proto::ControlReply{proto::ControlReply::SignedRules{std::nullopt, false}};
    serve([](const TrustRequest&) { return TrustReply{TrustReply::Unsigned{}}; });
    serve_offers();
  }

  base::Result<Approval> approve(const proto::Subnet& wanted, EndpointId by = machine()) {
    return finish(add_subnet_signed(asker(), by, wanted, CHANGE_LIMIT));
  }
  base::Result<SubnetRule> add_rule(SubnetRuleSpec spec) {
    return finish(add_subnet_rule_signed(asker(), std::move(spec), CHANGE_LIMIT));
  }
  base::Result<SubnetsOverview> overview() {
    return finish(load_subnets_overview(asker(), CHANGE_LIMIT));
  }

  // Counts the versions handed in since the test began. The count never goes back, so a test
  // compares it with the expected total or with a value it noted earlier.
  std::size_t gives() const {
    std::size_t count = 0;
    for (const TrustRequest& request : asked_) {
      count += std::holds_alternative<TrustRequest::Give>(request.value) ? 1 : 0;
    }
    return count;
  }

  // The machine offers the subnet, and an admin refused the offer once.
  std::vector<SubnetOffer> offers_ = {{machine(), OFFERED, 5, true}};
};

TEST_F(SubnetChangesTest, AnOfferedSubnetIsApprovedOnceAndAgainChangesNothing) {
  serve_rules(own_versions(1, 3));
  auto approved = approve(OFFERED);
  ASSERT_TRUE(approved) << approved.error().chain_text();
  EXPECT_EQ(approved->machine, machine());
  EXPECT_EQ(approved->subnet, OFFERED);
  EXPECT_EQ(gives(), 1u);
  // The approval returned to the caller must be the very entry in the kept document, not a
  // separately built answer.
  ASSERT_EQ(keeper_->known()->document.subnets.approved, std::vector<Approval>{*approved});
  EXPECT_EQ(subnet_asked_, std::vector<SubnetRequest>{{SubnetRequest::Watch{}}});

  // The second call succeeds and returns the first approval. As the draft does not differ from the
  // current version, the count of versions handed in stays at one.
  auto again = approve(OFFERED);
  ASSERT_TRUE(again) << again.error().chain_text();
  EXPECT_EQ(*again, *approved);
  EXPECT_EQ(gives(), 1u) << "a draft equal to the current version was handed in";
  EXPECT_EQ(keeper_->known()->document.subnets.approved.size(), 1u);
}

TEST_F(SubnetChangesTest, OnlyWhatTheMachineOffersIsApproved) {
  struct Case {
    proto::Subnet wanted;
    EndpointId by;
    std::string text;
  };
  EndpointId::Array other{};
  other.fill(9);
  const std::vector<Case> cases = {
      {network_of_text("10.1.0.0", 16), machine(), "the machine does not offer 10.1.0.0/16"},
      {OFFERED, EndpointId(other), "the machine does not offer 10.1.0.0/24"},
      {network_of_text("10.1.0.7", 32), machine(), "the machine does not offer 10.1.0.7"},
  };
  serve_rules(own_versions(1, 3));
  for (const Case& c : cases) {
    auto approved = approve(c.wanted, c.by);
    ASSERT_FALSE(approved);
    EXPECT_EQ(approved.error().chain_text(), c.text);
  }
  // Takes effect on the next request, because the scripted answer reads offers_ anew.
  offers_.clear();
  auto none = approve(OFFERED);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().chain_text(), "the machine does not offer 10.1.0.0/24");
  // Covers all four refused attempts: none of them handed in a version.
  EXPECT_EQ(gives(), 0u);
}

TEST_F(SubnetChangesTest, ChangesOfSubnetsNeedSignedRules) {
  serve_unsigned();
  const std::string text =
      "subnets need signed rules, so that nobody but an admin can open a network: turn them on "
      "with `qv network trust on` or in the app";
  auto approved = approve(OFFERED);
  ASSERT_FALSE(approved);
  EXPECT_EQ(approved.error().chain_text(), text);
  // The rule has a port, so it cannot be refused for lacking one and the error has to come from
  // the unsigned rules.
  auto rule = add_rule({Selector{Selector::Any{}}, OFFERED, {{80, 80}}});
  ASSERT_FALSE(rule);
  EXPECT_EQ(rule.error().chain_text(), text);
}

TEST_F(SubnetChangesTest, ADeviceThatDoesNotSignTheRulesChangesAndSeesNothing) {
  // The device keeps the rules of another chain, and the control plane serves that same chain, so
  // the rules are signed but not by this device.
  keep(other_chain().state());
  serve([](const TrustRequest&) { return state_reply(other_chain().state(2, 3)); });
  serve_offers();
  auto approved = approve(OFFERED);
  ASSERT_FALSE(approved);
  EXPECT_EQ(approved.error().chain_text(), "only admin devices can do this");
  auto shown = overview();
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().chain_text(), "only admin devices can do this");
  // Approving and the overview each asked once, although both were refused: the check for an admin
  // device comes after the offers have arrived.
  EXPECT_EQ(subnet_asked_.size(), 2u) << "the offers are fetched first";
}

TEST_F(SubnetChangesTest, ARuleGetsItsNumberAndOneWithoutAPortIsRefusedBeforeAnythingIsSent) {
  serve_rules(own_versions(1, 3));
  // The selector and the subnet are the same as in the accepted rule below; only the list of ports
  // is empty, so that alone causes the refusal.
  auto empty = add_rule({Selector{Selector::Any{}}, OFFERED, {}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().chain_text(), SUBNET_RULE_NEEDS_PORT);
  EXPECT_EQ(gives(), 0u);

  // Each pair is the first and last port of a range, so {443, 443} stands for one port.
  auto rule = add_rule({Selector{Selector::Any{}}, OFFERED, {{80, 80}, {443, 443}}});
  ASSERT_TRUE(rule) << rule.error().chain_text();
  EXPECT_EQ(rule->spec.ports, (proto::PortRanges{{80, 80}, {443, 443}}));
  // Compares the whole rule, including the number it was given, with what the device now keeps.
  EXPECT_EQ(keeper_->known()->document.subnets.rules, std::vector<SubnetRule>{*rule});
  EXPECT_EQ(gives(), 1u);
  EXPECT_TRUE(subnet_asked_.empty()) << "a rule looks at no offer";
}

TEST_F(SubnetChangesTest, TheOverviewComesFromADraftThatIsNeverSigned) {
  serve_rules(own_versions(1, 3));
  auto approved = approve(OFFERED);
  ASSERT_TRUE(approved) << approved.error().chain_text();
  auto rule = add_rule({Selector{Selector::User{"ada@example.org"}}, OFFERED, {{22, 22}}});
  ASSERT_TRUE(rule) << rule.error().chain_text();
  // Noted after both changes, so that the checks at the end measure the overview alone.
  const std::size_t handed_in = gives();
  const std::uint64_t newest = keeper_->known()->newest_number();

  auto shown = overview();
  ASSERT_TRUE(shown) << shown.error().chain_text();
  EXPECT_EQ(shown->offers, offers_);
  EXPECT_EQ(shown->approved, std::vector<Approval>{*approved});
  // Must stop the test if the count is wrong, because the next line reads the first rule.
  ASSERT_EQ(shown->rules.size(), 1u);
  EXPECT_EQ(shown->rules[0].spec.from, (Selector{Selector::User{"ada@example.org"}}));
  EXPECT_EQ(gives(), handed_in);
  // The newest number is unchanged as well, so the draft behind the overview left no version on
  // the device either.
  EXPECT_EQ(keeper_->known()->newest_number(), newest);
}

TEST_F(SubnetChangesTest, WithoutSignedRulesTheOverviewIsTheOffersAlone) {
  serve_unsigned();
  auto shown = overview();
  ASSERT_TRUE(shown) << shown.error().chain_text();
  // Unlike the changes, which are refused in this state, the overview succeeds, with its approvals
  // and rules empty and the offers as served.
  EXPECT_EQ(*shown, (SubnetsOverview{{}, {}, offers_}));
}

} // namespace
} // namespace quorvel::mesh

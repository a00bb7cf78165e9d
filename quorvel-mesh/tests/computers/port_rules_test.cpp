// Where the rules for ports come from: this device's draft of the signed rules when it signs
// them and holds the people directory, the control plane's port-rules service otherwise, and
// for the map's list only the device's own copy, never the control plane's list.

#include "quorvel/mesh/computers/network_lists.h"

#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/rules/rules_hashes.h"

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
using proto::NetworkRequest;
using proto::PortRule;
using proto::PortRulesReply;
using proto::Selector;
using proto::TrustReply;
using proto::TrustRequest;
using testing::state_reply;

// Time limit handed to both reads under test.
constexpr std::chrono::seconds LIMIT = 20s;

// Person 1 (Ada, as the directory knows her) may reach the fleet on port 22.
PortRule kept_port_rule() {
  // The person is named by number, "#1", as the signed document keeps it.
  return {9, {Selector{Selector::User{"#1"}}, Selector{Selector::Tag{"fleet"}}, {{22, 22}}}};
}
// The same rule 9 after the directory has turned "#1" into an address. Comparing with this or with
// the kept form shows whether the directory was used.
PortRule shown_port_rule() {
  return {
      9,
      {Selector{Selector::User{"ada@example.org"}}, Selector{Selector::Tag{"fleet"}}, {{22, 22}}}};
}
// What the control plane's service lists.
PortRule listed_port_rule() {
  // Differs from rule 9 in id, selectors and port, so a result shows which source it came from.
  return {4, {Selector{Selector::Any{}}, Selector{Selector::Any{}}, {{80, 80}}}};
}

class PortRulesTest : public testing::ScriptedTrustFixture {
protected:
  // A first version of this device's network with the rule for ports, with or without the
  // people directory.
  proto::TrustState rules_with_ports(bool with_directory) {
    // This device's key is the sole admin key, which makes it a signer of the newest version.
    const std::vector<const testing::DeviceKeys*> admins = {own_keys_.get()};
    Document document = testing::network_of(admins, 1, true);
    document.ports = {kept_port_rule()};
    // Rule 9 is already taken, so the next number has to lie above it.
    document.next = 10;
    // The signed document holds just the digest of the directory; the bytes travel beside it in
    // the state. The digest must be set before the version is signed below, and both come from the
    // same bytes.
    if (with_directory) {
      document.directory = directory_digest(directory_bytes());
    }
    chain_.add(document, *own_keys_, testing::T0);
    proto::TrustState state = chain_.state();
    if (with_directory) {
      state.directory = directory_bytes();
    }
    return state;
  }

  // The device keeps `state`, which the control plane holds too; its service lists
  // `listed_port_rule`.
  void keep_and_serve(const proto::TrustState& state) {
    keep(state);
    // The state is captured by value because the handler runs after this call has returned.
    serve([state](const TrustRequest&) { return state_reply(state); });
    ports_answer_ = [](const NetworkRequest&) {
      return PortRulesReply{PortRulesReply::PortRules{{listed_port_rule()}}};
    };
  }

  void serve_unsigned() {
    signed_answer_ = proto::ControlReply{proto::ControlReply::SignedRules{std::nullopt, false}};
    serve([](const TrustRequest&) { return TrustReply{TrustReply::Unsigned{}}; });
    ports_answer_ = [](const NetworkRequest&) {
      return PortRulesReply{PortRulesReply::PortRules{{listed_port_rule()}}};
    };
  }

  base::Result<std::vector<PortRule>> fetch() { return finish(fetch_port_rules(asker(), LIMIT)); }
  base::Result<std::vector<PortRule>> from_copy() {
    return finish(port_rules_from_signed_rules(asker(), LIMIT));
  }

  // Looks through the trust requests asked so far for a `Give`, so a test can show that reading a
  // draft hands no new version in.
  bool handed_in_anything() const {
    for (const TrustRequest& request : asked_) {
      if (std::holds_alternative<TrustRequest::Give>(request.value)) {
        return true;
      }
    }
    return false;
  }

  testing::RulesChainBuilder chain_;
};

TEST_F(PortRulesTest, WithoutSignedRulesTheControlPlaneListsThemAndTheMapGetsNone) {
  serve_unsigned();
  auto listed = fetch();
  ASSERT_TRUE(listed) << listed.error().chain_text();
  EXPECT_EQ(*listed, std::vector<PortRule>{listed_port_rule()});
  EXPECT_EQ(network_asked_, std::vector<NetworkRequest>{{NetworkRequest::ListPortRules{}}});

  auto kept = from_copy();
  ASSERT_TRUE(kept) << kept.error().chain_text();
  EXPECT_TRUE(kept->empty());
  // The count is still the one request made by `fetch`, so reading from the copy added none.
  EXPECT_EQ(network_asked_.size(), 1u) << "the map's list asked the control plane";
}

TEST_F(PortRulesTest, AnAdminsDeviceWithThePeopleReadsItsOwnDraftAndSignsNothing) {
  keep_and_serve(rules_with_ports(true));
  auto listed = fetch();
  ASSERT_TRUE(listed) << listed.error().chain_text();
  EXPECT_EQ(*listed, std::vector<PortRule>{shown_port_rule()});
  auto kept = from_copy();
  ASSERT_TRUE(kept) << kept.error().chain_text();
  EXPECT_EQ(*kept, std::vector<PortRule>{shown_port_rule()});
  EXPECT_TRUE(network_asked_.empty());
  EXPECT_FALSE(handed_in_anything());
  // The version number is still that of the single version the chain was built with: beginning a
  // draft signed nothing.
  EXPECT_EQ(keeper_->known()->newest_number(), 1u);
}

// Without the people directory the draft cannot be begun; that is no failure here.
TEST_F(PortRulesTest, AnAdminsDeviceWithoutThePeopleTakesTheOtherRoad) {
  keep_and_serve(rules_with_ports(false));
  auto listed = fetch();
  ASSERT_TRUE(listed) << listed.error().chain_text();
  EXPECT_EQ(*listed, std::vector<PortRule>{listed_port_rule()});
  auto kept = from_copy();
  ASSERT_TRUE(kept) << kept.error().chain_text();
  // With no directory to look the person up in, the rule comes back with "#1" as it was signed.
  EXPECT_EQ(*kept, std::vector<PortRule>{kept_port_rule()});
  // The one request belongs to `fetch`; `from_copy` answered from the kept rules.
  EXPECT_EQ(network_asked_.size(), 1u);
}

TEST_F(PortRulesTest, ADeviceThatDoesNotSignTheNewestVersionAsksTheControlPlane) {
  keep_and_serve(other_chain().state());
  auto listed = fetch();
  ASSERT_TRUE(listed) << listed.error().chain_text();
  EXPECT_EQ(*listed, std::vector<PortRule>{listed_port_rule()});
  auto kept = from_copy();
  ASSERT_TRUE(kept) << kept.error().chain_text();
  // The expected rules are read from the chain itself, so this holds whatever ports its newest
  // version carries.
  EXPECT_EQ(*kept, other_chain().versions().back().rules.ports);
  EXPECT_EQ(network_asked_.size(), 1u);
}

TEST_F(PortRulesTest, WhatTheControlPlaneAnswersOtherwiseIsAFailure) {
  struct Case {
    const char* name;
    PortRulesReply answer;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"refused",
       PortRulesReply{PortRulesReply::Refused{
           {proto::ControlErrorCode::Forbidden, std::string(proto::ONLY_ADMIN_DEVICES)}}},
       "only admin devices can do this"},
      {"another kind", PortRulesReply{PortRulesReply::PortRuleAdded{listed_port_rule()}},
       "unexpected response: PortRuleAdded"},
  };
  // Without signed rules `fetch` goes to the port-rules service. This call also sets
  // `ports_answer_`, so it has to come before the cases replace that answer.
  serve_unsigned();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ports_answer_ = [&c](const NetworkRequest&) {
      return c.answer;
    };
    auto listed = fetch();
    ASSERT_FALSE(listed);
    // Compares the beginning, since the text for an unexpected reply may go on after the name of
    // its kind.
    EXPECT_TRUE(listed.error().chain_text().starts_with(c.text)) << listed.error().chain_text();
  }
  // The refusal once more, now in full: its text stands alone in the chain, and the code can still
  // be read from the error.
  ports_answer_ = [&](const NetworkRequest&) {
    return cases[0].answer;
  };
  auto refused = fetch();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "only admin devices can do this");
  EXPECT_EQ(control_refusal_code(refused.error()), proto::ControlErrorCode::Forbidden);
}

TEST_F(PortRulesTest, RulesThatCannotBeBroughtCurrentAreTheFailureAndNothingElseIsAsked) {
  // Nothing kept, the rules signed, and the control plane refuses to give them.
  signed_answer_ = proto::ControlReply{proto::ControlReply::SignedRules{3, true}};
  serve([](const TrustRequest&) {
    return TrustReply{TrustReply::Refused{{proto::ControlErrorCode::Internal, "rules lost"}}};
  });
  // Both reads need current signed rules first, so both give the same failure.
  for (bool copy_only : {false, true}) {
    auto listed = copy_only ? from_copy() : fetch();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().chain_text(), "rules lost");
  }
  // A failure to get the signed rules must not fall back to the service's list, which would pass
  // off unsigned rules as the answer.
  EXPECT_TRUE(network_asked_.empty());
}

} // namespace
} // namespace quorvel::mesh

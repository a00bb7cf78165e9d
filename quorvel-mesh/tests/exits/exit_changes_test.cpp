// Each press of the exits section against a control plane on loopback: approving an offer,
// refusing one, taking an exit back, trying one first and removing a rule about exits, with
// the texts people see and what reaches the control plane. The device's timers run on a
// manual clock.

#include "quorvel/mesh/exits/exit_changes.h"

#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/rules/rules_hashes.h"

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/network_messages.h"

#include "../control_client/control_plane_double.h"
#include "../scripted_trust_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using namespace std::chrono_literals;
using proto::Selector;
using proto::SubnetReply;
using proto::SubnetRequest;
using proto::TrustReply;
using proto::TrustRequest;
using testing::state_reply;
using Change = decltype(ExitChange{}.value);

// The fixture's machine number `j`, named "machine-<j>".
EndpointId exit_machine(std::uint32_t j) {
  // The number goes into the first four bytes, lowest byte first, and the rest stay 0x6d. Number 4
  // gives 04 00 00 00 6d and so on. The ids must equal those the fixture gives its machines, or
  // the approvals would name machines outside the network.
  EndpointId::Array bytes{};
  bytes.fill(0x6d);
  for (int b = 0; b < 4; ++b) {
    bytes[b] = static_cast<std::uint8_t>(j >> (8 * b));
  }
  return EndpointId(bytes);
}

// A press talks to two scripted services: the one for signed rules, whose requests land in asked_,
// and the one for exits, whose requests land in subnet_asked_. The tests compare both records with
// the rules that keeper_ holds afterwards, which shows whether a change made a new version, only
// sent a request, or did neither.
class ExitChangesTest : public testing::ScriptedTrustFixture {
protected:
  // Five machines, the first four approved as exits 10 to 13 in this order, and rule 20 lets
  // everybody leave through machine-0. The control plane takes every version handed in and
  // lists `offers_`.
  void serve_exits_network() {
    // This device's own keys are the admin's, so it may sign new versions of the rules.
    const std::vector<const testing::DeviceKeys*> admins = {own_keys_.get()};
    Document document = testing::network_of(admins, 5, true);
    document.exits.approved = {
        {10, exit_machine(0)}, {11, exit_machine(1)}, {12, exit_machine(2)}, {13, exit_machine(3)}};
    document.exits.rules = {
        {20, {Selector{Selector::Any{}}, Selector{Selector::Device{"machine-0"}}}}};
    // Above 20, the highest number used here, so that a new entry cannot get the number of an exit
    // or a rule that exists.
    document.next = 21;
    // The digest is part of the signed document, so it is set before chain_.add, and it must be
    // taken from the same bytes that the state carries below.
    document.directory = directory_digest(directory_bytes());
    chain_.add(document, *own_keys_, testing::T0);
    proto::TrustState state = chain_.state();
    state.directory = directory_bytes();
    keep(state);
    // The state is captured by value, so the answer stays the starting version even after a new
    // one was handed in. Later presses in a test build on what keeper_ holds, not on this answer.
    serve([state](const TrustRequest& request) {
      if (std::holds_alternative<TrustRequest::Give>(request.value)) {
        return TrustReply{TrustReply::Done{}};
      }
      return state_reply(state);
    });
    serve_exit_service();
  }
  void serve_exit_service() {
    // Reads offers_ and refuse_answer_ through `this` at each request, so a test can change either
    // between two presses. A request other than a refusal gets the list of offers.
    subnet_answer_ = [this](const SubnetRequest& request) {
      if (std::holds_alternative<SubnetRequest::RefuseExit>(request.value)) {
        return refuse_answer_;
      }
      return SubnetReply{SubnetReply::Exits{offers_}};
    };
  }

  // Runs one change to its end and gives the text a person would see, or the error. The rules to
  // check afterwards are in keeper_.
  base::Result<std::string> press(Change change) {
    return finish(run_exit_change(asker(), ExitChange{std::move(change)}));
  }

  // In document order, which is the order in which the exits are tried.
  std::vector<std::uint64_t> approved_numbers() const {
    std::vector<std::uint64_t> numbers;
    for (const ExitApproval& approval : keeper_->known()->document.exits.approved) {
      numbers.push_back(approval.id);
    }
    return numbers;
  }
  // Counts the versions handed in since the test began, not since the last press, so the expected
  // numbers add up through a test.
  std::size_t gives() const {
    std::size_t count = 0;
    for (const TrustRequest& request : asked_) {
      count += std::holds_alternative<TrustRequest::Give>(request.value) ? 1 : 0;
    }
    return count;
  }

  testing::RulesChainBuilder chain_;
  // Machine 4 offers, and was refused once; machine 0 offers too.
  std::vector<proto::ExitOffer> offers_ = {{exit_machine(4), 5, true}, {exit_machine(0), 6, false}};
  SubnetReply refuse_answer_{SubnetReply::Done{}};
};

TEST_F(ExitChangesTest, AnOfferIsApprovedAtTheEndAndAgainChangesNothing) {
  serve_exits_network();
  auto approved = press(ExitChange::ApproveOffer{"machine-4", exit_machine(4)});
  ASSERT_TRUE(approved) << approved.error().chain_text();
  EXPECT_EQ(*approved, "machine-4 is an exit now");
  const auto& exits = keeper_->known()->document.exits.approved;
  ASSERT_EQ(exits.size(), 5u);
  EXPECT_EQ(exits.back().machine, exit_machine(4));
  EXPECT_EQ(gives(), 1u);
  // One look at the offers is all the exits service sees of an approval; the approval itself
  // travels in the signed rules.
  EXPECT_EQ(subnet_asked_, std::vector<SubnetRequest>{{SubnetRequest::WatchExits{}}});

  // Machine 0 offers as well, so it passes the check of the offers, but it is already approved as
  // exit 10. The press succeeds and the count of versions stays at one.
  auto again = press(ExitChange::ApproveOffer{"machine-0", exit_machine(0)});
  ASSERT_TRUE(again) << again.error().chain_text();
  EXPECT_EQ(*again, "machine-0 is an exit now");
  EXPECT_EQ(gives(), 1u) << "a draft equal to the current version was handed in";
}

TEST_F(ExitChangesTest, AMachineThatDoesNotOfferIsNotApproved) {
  serve_exits_network();
  const std::string text = "the machine does not offer to be an exit; its administrator runs "
                           "`quorveld exit offer` there first";
  // Machine 1 is already approved as exit 11 but offers nothing. It still fails, so the offer is
  // checked before anything notices that the approval would change nothing.
  auto other = press(ExitChange::ApproveOffer{"machine-1", exit_machine(1)});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().chain_text(), text);
  offers_.clear();
  auto none = press(ExitChange::ApproveOffer{"machine-4", exit_machine(4)});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().chain_text(), text);
  EXPECT_EQ(gives(), 0u);
}

TEST_F(ExitChangesTest, TheOrderOfExitsChangesByNumber) {
  serve_exits_network();
  // Only the chosen exit moves: 10, 11, 12, 13 becomes 12, 10, 11, 13, and the others keep their
  // order among themselves.
  auto third = press(ExitChange::TryFirst{12, "machine-2"});
  ASSERT_TRUE(third) << third.error().chain_text();
  EXPECT_EQ(*third, "machine-2 is tried first");
  EXPECT_EQ(approved_numbers(), (std::vector<std::uint64_t>{12, 10, 11, 13}));

  auto first = press(ExitChange::TryFirst{12, "machine-2"});
  ASSERT_TRUE(first) << first.error().chain_text();
  EXPECT_EQ(gives(), 1u) << "moving the first exit to the front made a version";

  auto back = press(ExitChange::TakeBack{11, "machine-1"});
  ASSERT_TRUE(back) << back.error().chain_text();
  EXPECT_EQ(*back, "machine-1 is not an exit any more");
  EXPECT_EQ(approved_numbers(), (std::vector<std::uint64_t>{12, 10, 13}));

  // Number 11 was approved until the press just above, and 99 never was; both get the same kind of
  // error.
  for (Change unknown : {Change{ExitChange::TakeBack{11, "machine-1"}},
                         Change{ExitChange::TryFirst{99, "machine-9"}}}) {
    // The visitor has to compile for every kind of change, also for one without a `number`, hence
    // the test inside it.
    const std::uint64_t number = std::visit(
        [](const auto& c) -> std::uint64_t {
          if constexpr (requires { c.number; }) {
            return c.number;
          }
          return 0;
        },
        unknown);
    auto failed = press(unknown);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain_text(),
              fmt::format("there is no approved exit with the number {}", number));
  }
  // The two versions are the move of 12 and the removal of 11. The repeated move and the two
  // failures added none.
  EXPECT_EQ(gives(), 2u);
}

TEST_F(ExitChangesTest, ARuleAboutExitsIsRemovedByNumber) {
  serve_exits_network();
  auto removed = press(ExitChange::RemoveExitRule{20});
  ASSERT_TRUE(removed) << removed.error().chain_text();
  EXPECT_EQ(*removed, "Rule removed");
  EXPECT_TRUE(keeper_->known()->document.exits.rules.empty());
  // The second press finds the rule gone, which shows that it works on the version the first one
  // made.
  auto again = press(ExitChange::RemoveExitRule{20});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain_text(), "rule 20 not found");
}

TEST_F(ExitChangesTest, ARefusalGoesToTheControlPlaneAloneWhichAnswersForItself) {
  serve_exits_network();
  auto refused = press(ExitChange::RefuseOffer{"machine-4", exit_machine(4)});
  ASSERT_TRUE(refused) << refused.error().chain_text();
  EXPECT_EQ(*refused, "machine-4 is refused as an exit");
  // A refusal does not look at the offers first: the request to refuse is the only one sent, and
  // the signed rules stay as they are.
  EXPECT_EQ(subnet_asked_,
            std::vector<SubnetRequest>{{SubnetRequest::RefuseExit{exit_machine(4)}}});
  EXPECT_EQ(gives(), 0u);

  refuse_answer_ =
      SubnetReply{SubnetReply::Refused{{proto::ControlErrorCode::Forbidden, "not yours"}}};
  auto not_yours = press(ExitChange::RefuseOffer{"machine-4", exit_machine(4)});
  ASSERT_FALSE(not_yours);
  EXPECT_EQ(not_yours.error().chain_text(), "not yours");
  // The code survives inside the error next to the text, so a caller can tell a refusal by the
  // control plane from other failures without comparing words.
  EXPECT_EQ(control_refusal_code(not_yours.error()), proto::ControlErrorCode::Forbidden);

  // A list of exits is a proper reply to another request but not to a refusal. It must end as an
  // error that names what came, not count as success.
  refuse_answer_ = SubnetReply{SubnetReply::Exits{}};
  auto other = press(ExitChange::RefuseOffer{"machine-4", exit_machine(4)});
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().chain_text().starts_with("unexpected answer: Exits"))
      << other.error().chain_text();
}

TEST_F(ExitChangesTest, ADeviceThatIsNoAdminsChangesNoExitButMayAskForARefusal) {
  keep(other_chain().state());
  serve([](const TrustRequest&) { return state_reply(other_chain().state(2, 3)); });
  serve_exit_service();
  // These four would each need a new signed version of the rules, which only an admin device can
  // make.
  for (Change change : {
           Change{ExitChange::ApproveOffer{"machine-0", exit_machine(0)}},
           Change{ExitChange::TakeBack{10, "machine-0"}},
           Change{ExitChange::TryFirst{10, "machine-0"}},
           Change{ExitChange::RemoveExitRule{20}},
       }) {
    auto failed = press(change);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain_text(), "only admin devices can do this");
  }
  // A refusal needs no signature from this device. It is sent in any case, and here the control
  // plane answers with the default Done.
  auto refused = press(ExitChange::RefuseOffer{"machine-0", exit_machine(0)});
  EXPECT_TRUE(refused) << refused.error().chain_text();
}

TEST_F(ExitChangesTest, ExitsNeedSignedRules) {
  // Both places where the device could learn of signed rules, the control reply and the trust
  // service, say that there are none.
  signed_answer_ = proto::ControlReply{proto::ControlReply::SignedRules{std::nullopt, false}};
  serve([](const TrustRequest&) { return TrustReply{TrustReply::Unsigned{}}; });
  serve_exit_service();
  auto back = press(ExitChange::TakeBack{10, "machine-0"});
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().chain_text(),
            "exits need signed rules, so that nobody but an admin can let traffic leave through a "
            "machine: turn them on with `qv network trust on` or in the app");
}

class ExitServiceTest : public testing::ControlPlaneDoubleTest {};

TEST_F(ExitServiceTest, AControlPlaneWithoutTheServiceDoesNotKnowAboutExits) {
  // Only the control protocol is served, so the connection for exits itself fails.
  start_control({std::string(proto::CONTROL_PROTOCOL)});
  auto refused = transport::testing::run(
      io_, refuse_exit(node_, address_, exit_machine(4), EXIT_CHANGE_LIMIT));
  // Two layers: the run has to finish, and what it finished with has to be an error.
  ASSERT_TRUE(refused && !*refused);
  // Only the beginning is compared, because the transport's own reason follows the last colon.
  EXPECT_TRUE(refused->error().chain_text().starts_with(fmt::format(
      "the control plane does not know about exits yet; it may need an update: connecting to "
      "the control plane {}: ",
      control_key_.id().to_string())))
      << refused->error().chain_text();
}

TEST_F(ExitServiceTest, ASilentControlPlaneDoesNotAnswerWithinTheLimit) {
  start_control({std::string(proto::SUBNET_PROTOCOL)},
                testing::Behaviour{testing::Reaction::Silent, {}});
  // The two steps add up to exactly the limit. The flags below show that the call was still
  // waiting 1 ms before it, so it does not give up early.
  auto listing = transport::testing::run(
      io_, let_time_pass(ask_exit_offers(node_, address_, EXIT_CHANGE_LIMIT), true,
                         {EXIT_CHANGE_LIMIT - 1ms, 1ms}));
  ASSERT_TRUE(listing && listing->second);
  EXPECT_EQ(listing->first, (std::vector<bool>{false, false}));
  ASSERT_FALSE(*listing->second);
  EXPECT_EQ(listing->second->error().chain_text(), "the control plane does not answer");

  auto refusing = transport::testing::run(
      io_, let_time_pass(refuse_exit(node_, address_, exit_machine(4), EXIT_CHANGE_LIMIT), true,
                         {EXIT_CHANGE_LIMIT}));
  ASSERT_TRUE(refusing && refusing->second);
  ASSERT_FALSE(*refusing->second);
  // The same silence reads differently here: a refusal puts the hint about an update in front,
  // while the listing above gives the bare reason.
  EXPECT_EQ(refusing->second->error().chain_text(),
            "the control plane does not know about exits yet; it may need an update: the control "
            "plane does not answer");
  expect_closed_done();
}

} // namespace
} // namespace quorvel::mesh

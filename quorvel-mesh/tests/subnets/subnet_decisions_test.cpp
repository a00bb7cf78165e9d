// An admin's decisions about the networks behind machines: a refusal at the control plane, and
// taking an approval back or trying it first in the signed rules, against a control plane on
// loopback whose answers the test scripts.

#include "quorvel/mesh/subnets/subnet_changes.h"

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/network_messages.h"

#include "../scripted_trust_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using namespace std::chrono_literals;
using proto::SubnetOffer;
using proto::SubnetReply;
using proto::SubnetRequest;
using proto::TrustReply;
using proto::TrustRequest;
using testing::state_reply;

// Every call in these tests gets the same bound, so an answer the script never gives ends in a
// failure rather than an endless wait.
constexpr std::chrono::seconds DECISION_LIMIT = 20s;

// All bytes are 0x6d but the first four, which are zero. Each call gives the same id, so offers
// and requests built in different places compare equal.
EndpointId offering_machine() {
  EndpointId::Array bytes{};
  bytes.fill(0x6d);
  bytes[0] = bytes[1] = bytes[2] = bytes[3] = 0;
  return EndpointId(bytes);
}
// The parsed address is used unchecked, so the text has to be one that parses.
proto::Subnet lan(std::string_view address, std::uint8_t length) {
  return {*base::IpAddress::parse(address), length};
}

class SubnetDecisionsTest : public testing::ScriptedTrustFixture {
protected:
  // The device already keeps the versions the control plane has, so a change starts from known
  // rules. The script does not remember a version handed in: every question other than a Give is
  // still answered with the third version, and an approval made by a test lives on only in the
  // device's keeper.
  void serve_signed() {
    keep(own_versions(1, 3));
    serve([this](const TrustRequest& request) {
      if (std::holds_alternative<TrustRequest::Give>(request.value)) {
        return TrustReply{TrustReply::Done{}};
      }
      return state_reply(own_versions(3, 3));
    });
    // Reads the offers when it is asked, so a test may change them after this call.
    subnet_answer_ = [this](const SubnetRequest&) {
      return SubnetReply{SubnetReply::Offers{offers_}};
    };
  }
  // Both ways of asking have to agree that no rules are signed: the control reply carries none,
  // and the trust service answers Unsigned.
  void serve_unsigned() {
    signed_answer_ = proto::ControlReply{proto::ControlReply::SignedRules{std::nullopt, false}};
    serve([](const TrustRequest&) { return TrustReply{TrustReply::Unsigned{}}; });
  }
  // Goes through the same signed change as the calls under test, so the id it returns is one that
  // the kept rules know.
  Approval approve(const proto::Subnet& network) {
    auto approved = finish(add_subnet_signed(asker(), offering_machine(), network, DECISION_LIMIT));
    EXPECT_TRUE(approved) << approved.error().chain_text();
    return *approved;
  }
  // Each new version of the rules reaches the control plane as a Give. Comparing the count before
  // and after a call therefore shows whether the call made a version.
  std::size_t gives() const {
    std::size_t count = 0;
    for (const TrustRequest& request : asked_) {
      count += std::holds_alternative<TrustRequest::Give>(request.value) ? 1 : 0;
    }
    return count;
  }

  // The two networks the tests approve. Both come from one machine, so only the network tells the
  // approvals apart by content.
  std::vector<SubnetOffer> offers_ = {{offering_machine(), lan("10.1.0.0", 24), 5, false},
                                      {offering_machine(), lan("10.2.0.7", 32), 6, false}};
};

TEST_F(SubnetDecisionsTest, ARefusalIsOneQuestionWhoseAnswerDecides) {
  struct Case {
    std::string name;
    SubnetReply answer;
    std::string failure; // empty: the refusal is made
  };
  // The last answer is a valid subnet reply that belongs to another question. It has to fail by
  // its kind and must not pass for Done.
  const std::vector<Case> cases = {
      {"done", SubnetReply{SubnetReply::Done{}}, ""},
      {"refused",
       SubnetReply{SubnetReply::Refused{
           {proto::ControlErrorCode::Forbidden, "only admin devices can refuse offers"}}},
       "only admin devices can refuse offers"},
      {"another answer", SubnetReply{SubnetReply::Offered{{lan("10.1.0.0", 24)}}},
       "unexpected answer: Offered"},
  };
  serve_unsigned();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture collects questions across cases; without this the comparison with exactly one
    // Refuse would fail from the second case on.
    subnet_asked_.clear();
    subnet_answer_ = [&](const SubnetRequest&) {
      return c.answer;
    };
    const RulesAsker admin = asker();
    auto refused = finish(refuse_subnet(admin.node, admin.control, offering_machine(),
                                        lan("10.1.0.0", 24), DECISION_LIMIT));
    if (c.failure.empty()) {
      EXPECT_TRUE(refused) << refused.error().chain_text();
    } else {
      ASSERT_FALSE(refused);
      // Only the beginning is compared, so text that follows the expected words does not matter.
      EXPECT_EQ(refused.error().chain_text().substr(0, c.failure.size()), c.failure);
    }
    // Also holds for the failing cases: a refused or unexpected answer is not followed by a second
    // attempt.
    EXPECT_EQ(subnet_asked_, (std::vector<SubnetRequest>{{SubnetRequest::Refuse{
                                 offering_machine(), lan("10.1.0.0", 24)}}}));
  }
  EXPECT_TRUE(asked_.empty()) << "a refusal reads no signed rules";
}

TEST_F(SubnetDecisionsTest, TakingBackRemovesTheApprovalAndAMissingNumberMakesNoVersion) {
  serve_signed();
  const Approval first = approve(lan("10.1.0.0", 24));
  const Approval second = approve(lan("10.2.0.7", 32));
  // Counted after both approvals, whose own versions must not be mistaken for those of the calls
  // below.
  const std::size_t handed_in = gives();

  auto taken = finish(take_back_subnet(asker(), first.id, DECISION_LIMIT));
  ASSERT_TRUE(taken) << taken.error().chain_text();
  EXPECT_EQ(*taken, first);
  // The kept rules have lost the first approval and still hold the second, so the number picked
  // the right one.
  EXPECT_EQ(keeper_->known()->document.subnets.approved, std::vector<Approval>{second});
  EXPECT_EQ(gives(), handed_in + 1);

  // The number is gone from the kept rules now, so asking with it once more fails by name instead
  // of passing as already done.
  auto again = finish(take_back_subnet(asker(), first.id, DECISION_LIMIT));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain_text(),
            "there is no approved subnet with the number " + std::to_string(first.id));
  auto first_again = finish(try_subnet_first(asker(), first.id, DECISION_LIMIT));
  ASSERT_FALSE(first_again);
  EXPECT_EQ(first_again.error().chain_text(),
            "there is no approved subnet with the number " + std::to_string(first.id));
  // Still one Give more than after the approvals: neither failing call handed in a version.
  EXPECT_EQ(gives(), handed_in + 1);
}

// With one approval there is no order to observe. What is held here is that the approval comes
// back unchanged and is still listed exactly once.
TEST_F(SubnetDecisionsTest, TryingFirstKeepsTheApprovalAndTheOverviewSaysTheRulesAreSigned) {
  serve_signed();
  const Approval approved = approve(lan("10.1.0.0", 24));
  auto first = finish(try_subnet_first(asker(), approved.id, DECISION_LIMIT));
  ASSERT_TRUE(first) << first.error().chain_text();
  EXPECT_EQ(*first, approved);
  auto shown = finish(load_subnets_overview(asker(), DECISION_LIMIT));
  ASSERT_TRUE(shown) << shown.error().chain_text();
  EXPECT_TRUE(shown->signed_rules);
  EXPECT_EQ(shown->approved, std::vector<Approval>{approved});
}

// No approval is numbered 1 here, yet the failure speaks of signed rules and not of a missing
// number: the state of the rules decides before the number does.
TEST_F(SubnetDecisionsTest, WithoutSignedRulesTakingBackAndTryingFirstSayWhatIsNeeded) {
  serve_unsigned();
  const std::string text =
      "subnets need signed rules, so that nobody but an admin can open a network: turn them on "
      "with `qv network trust on` or in the app";
  auto taken = finish(take_back_subnet(asker(), 1, DECISION_LIMIT));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().chain_text(), text);
  auto first = finish(try_subnet_first(asker(), 1, DECISION_LIMIT));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().chain_text(), text);
}

} // namespace
} // namespace quorvel::mesh

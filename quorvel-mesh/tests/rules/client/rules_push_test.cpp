/*
 * Checks push_rules_to_control against scripted replies of the control plane. The fixture keeps
 * rules, records every request in asked_ and answers through the handler given to serve; the tests
 * then compare the result, the versions handed over and what the keeper knows afterwards. The push
 * may give the control plane older versions it lacks, but it does so once and then reports Behind.
 */
#include "quorvel/mesh/rules/client/rules_push.h"

#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/control_client/rules_questions.h"
#include "quorvel/mesh/rules/draft/rules_versions.h"

#include "quorvel/proto/debug_text.h"

#include "../../scripted_trust_fixture.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using proto::TrustReply;
using proto::TrustRequest;

class RulesPushTest : public testing::ScriptedTrustFixture {
protected:
  // Hands version 4 in, drafted from the kept versions 1 to 3.
  base::Result<RulesPush> push() {
    // Reads the keeper at the time of the call, so a test has to keep versions 1 to 3 first.
    return finish(push_rules_to_control(
        asker(), keeper_->known(), rules_versions_of(own_versions(4, 4)), std::chrono::seconds(5)));
  }

  // The numbers of the headers of each Give the control plane got.
  std::vector<std::vector<std::uint64_t>> given_numbers() const {
    std::vector<std::vector<std::uint64_t>> all;
    for (const TrustRequest& request : asked_) {
      // Expects each recorded request to be a Give; std::get throws on another kind.
      const auto& give = std::get<TrustRequest::Give>(request.value);
      std::vector<std::uint64_t> numbers;
      for (const proto::SignedHeader& header : give.versions.headers) {
        numbers.push_back(header.header.number);
      }
      all.push_back(std::move(numbers));
    }
    return all;
  }
};

// A reply of Behind leads to a second Give just when the control plane's newest version is older
// than the kept ones. Behind 1 with version 3 kept gives 2, 3 and 4; Behind 3 or 7 leaves nothing
// to fill in, so the result is Behind at once.
TEST_F(RulesPushTest, KeepsWhatTheControlPlaneTookAndGivesWhatItLacksOnce) {
  const TrustReply done{TrustReply::Done{}};
  const auto behind = [](std::uint64_t newest) {
    return TrustReply{TrustReply::Behind{newest}};
  };
  struct Case {
    std::string name;
    std::vector<TrustReply> answers;
    RulesPush want;
    std::vector<std::vector<std::uint64_t>> given;
  };
  const std::vector<Case> cases = {
      {"taken", {done}, RulesPush::Kept, {{4}}},
      {"another admin's version came first", {behind(3)}, RulesPush::Behind, {{4}}},
      {"the control plane is ahead of every kept version", {behind(7)}, RulesPush::Behind, {{4}}},
      {"the control plane lacks versions", {behind(1), done}, RulesPush::Kept, {{4}, {2, 3, 4}}},
      {"still behind after the missing versions",
       {behind(1), behind(1)},
       RulesPush::Behind,
       {{4}, {2, 3, 4}}},
  };
  // Both counters live outside the loop because the handler reads them by reference, while it is
  // set up once for all cases.
  std::size_t at = 0;
  std::size_t answered = 0;
  serve([&](const TrustRequest&) { return cases[at].answers[answered++]; });
  for (; at < cases.size(); ++at) {
    SCOPED_TRACE(cases[at].name);
    // Brings the keeper back to version 3, since a case that ended as Kept left it at 4.
    keep(own_versions(1, 3));
    asked_.clear();
    answered = 0;
    auto pushed = push();
    ASSERT_TRUE(pushed) << pushed.error().chain_text();
    EXPECT_EQ(*pushed, cases[at].want);
    EXPECT_EQ(given_numbers(), cases[at].given);
    // The new version enters the keeper just when the control plane took it.
    EXPECT_EQ(keeper_->known()->newest_number(), cases[at].want == RulesPush::Kept ? 4u : 3u);
  }
  // The missing versions go with their seals and the new version's document.
  const auto& second = std::get<TrustRequest::Give>(asked_.back().value).versions;
  EXPECT_EQ(second.seals.size(), 3u);
  EXPECT_EQ(second.document, own_versions(4, 4).document);
}

// The keeper is already at version 4 when the push of that same version ends, as if it had arrived
// another way meanwhile. Finding nothing new to store must not turn the control plane's Done into
// a failure.
TEST_F(RulesPushTest, TakenTwiceStillCountsAsKept) {
  keep(own_versions(1, 4));
  serve([](const TrustRequest&) { return TrustReply{TrustReply::Done{}}; });
  // Drafted from version 3, and the keeper holds the version already.
  const proto::TrustState first_three = own_versions(1, 3);
  // Built apart from the keeper, so the push starts from version 3 although the keeper knows 4.
  auto from = std::make_shared<const Known>(check_first_rules_version(first_three).value());
  auto pushed = finish(push_rules_to_control(asker(), from, rules_versions_of(own_versions(4, 4)),
                                             std::chrono::seconds(5)));
  ASSERT_TRUE(pushed) << pushed.error().chain_text();
  EXPECT_EQ(*pushed, RulesPush::Kept);
}

TEST_F(RulesPushTest, FailsOnRefusalsAndAnswersItCannotUse) {
  const TrustReply refused{TrustReply::Refused{{proto::ControlErrorCode::Forbidden, "not yours"}}};
  const TrustReply unsigned_rules{TrustReply::Unsigned{}};
  // Must be set before each push, because the handler reads it without a check.
  std::optional<TrustReply> answer;
  serve([&](const TrustRequest&) { return *answer; });
  keep(own_versions(1, 3));

  answer = refused;
  auto refusal = push();
  ASSERT_FALSE(refusal);
  EXPECT_EQ(refusal.error().message(), "not yours");
  // The code travels inside the error, so callers can tell refusals apart without reading the
  // message.
  EXPECT_EQ(control_refusal_code(refusal.error()), proto::ControlErrorCode::Forbidden);

  answer = unsigned_rules;
  auto unexpected = push();
  ASSERT_FALSE(unexpected);
  EXPECT_EQ(unexpected.error().message(),
            fmt::format("unexpected answer: {}", proto::debug_text(unsigned_rules)));
  // Neither failure may change the kept rules.
  EXPECT_EQ(keeper_->known()->newest_number(), 3u);
}

} // namespace
} // namespace quorvel::mesh

/*
 * Checks the loop that changes signed rules: bring them current, let a step edit a draft of the
 * next version, and hand the result in if it differs. When another version came first, the draft
 * is made anew, up to five times. The tests count the step's calls and the Give requests, which
 * together show how far a change got.
 */
#include "quorvel/mesh/rules/client/signed_change.h"

#include "quorvel/mesh/rules/client/rules_invite.h"

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/control_reply.h"

#include "../../scripted_trust_fixture.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using proto::TrustReply;
using proto::TrustRequest;
using testing::state_reply;

// A step that drops the machine's tags or adds one, so that each draft differs; it counts its
// calls.
struct Retag {
  // The count also goes into the tag, "t1" for the first call and "t2" for the second, and is what
  // the step returns.
  int calls = 0;

  // The returned function holds `this`, so the Retag has to live until the change has ended.
  std::function<base::Result<int>(RulesDraft&)> step() {
    return [this](RulesDraft& draft) -> base::Result<int> {
      ++calls;
      for (Member& member : draft.document.devices) {
        if (member.place == proto::Place::Machine) {
          member.tags = {"t" + std::to_string(calls)};
        }
      }
      return calls;
    };
  }
};

class SignedChangeTest : public testing::ScriptedTrustFixture {
protected:
  // Three results have to be told apart: an error, an empty optional when the rules are not signed
  // and no draft was made, and the value that the step returned.
  base::Result<std::optional<int>> change(std::function<base::Result<int>(RulesDraft&)> step) {
    return finish(run_signed_change(asker(), std::chrono::seconds(5), std::move(step)));
  }

  std::size_t gives() const {
    std::size_t count = 0;
    for (const TrustRequest& request : asked_) {
      count += std::holds_alternative<TrustRequest::Give>(request.value) ? 1 : 0;
    }
    return count;
  }
};

TEST_F(SignedChangeTest, DraftsNothingWhenTheRulesAreNotSigned) {
  signed_answer_ = proto::ControlReply{proto::ControlReply::SignedRules{std::nullopt, false}};
  serve([](const TrustRequest&) { return TrustReply{TrustReply::Unsigned{}}; });
  Retag retag;
  auto changed = change(retag.step());
  ASSERT_TRUE(changed) << changed.error().chain_text();
  EXPECT_EQ(*changed, std::nullopt);
  EXPECT_EQ(retag.calls, 0);
  // The answer to the question about signed rules settles it, so not one trust request is sent.
  EXPECT_TRUE(asked_.empty());
}

TEST_F(SignedChangeTest, ADeviceThatDoesNotSignTheNextVersionDraftsNothing) {
  keep(other_chain().state());
  serve([](const TrustRequest&) { return state_reply(other_chain().state(2, 3)); });
  Retag retag;
  auto changed = change(retag.step());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), proto::ONLY_ADMIN_DEVICES);
  // Whether this device may sign is decided before the step runs, so a step with effects of its
  // own is not started in vain.
  EXPECT_EQ(retag.calls, 0);
}

TEST_F(SignedChangeTest, HandsInTheChangedVersionOnlyWhenItChangesSomething) {
  keep(own_versions(1, 3));
  serve([&](const TrustRequest& request) {
    if (std::holds_alternative<TrustRequest::Give>(request.value)) {
      return TrustReply{TrustReply::Done{}};
    }
    return state_reply(own_versions(3, 3));
  });
  // The type is spelled out because change() takes a std::function. This step leaves the draft
  // alone and returns 7, which must reach the caller although nothing is handed in.
  std::function<base::Result<int>(RulesDraft&)> nothing = [](RulesDraft&) {
    return base::Result<int>(7);
  };
  auto unchanged = change(nothing);
  // An empty optional is a success without an error to read, so the message picks its text by the
  // Result first.
  ASSERT_TRUE(unchanged && *unchanged) << (unchanged ? "none" : unchanged.error().chain_text());
  EXPECT_EQ(**unchanged, 7);
  EXPECT_EQ(gives(), 0u);

  Retag retag;
  auto changed = change(retag.step());
  ASSERT_TRUE(changed && *changed) << (changed ? "none" : changed.error().chain_text());
  EXPECT_EQ(**changed, 1);
  EXPECT_EQ(gives(), 1u);
  // Once the control plane took the draft, the keeper holds it as well: 3 becomes 4 without a
  // further sync.
  EXPECT_EQ(keeper_->known()->newest_number(), 4u);
}

TEST_F(SignedChangeTest, GivesUpAfterFiveVersionsThatOthersCameBefore) {
  keep(own_versions(1, 3));
  // Behind{3} in answer to a Give means that the new version 4 was not taken, which starts the
  // next round.
  serve([&](const TrustRequest& request) {
    if (std::holds_alternative<TrustRequest::Give>(request.value)) {
      return TrustReply{TrustReply::Behind{3}};
    }
    return state_reply(own_versions(3, 3));
  });
  Retag retag;
  auto changed = change(retag.step());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), OTHERS_KEEP_CHANGING_RULES);
  // The step runs again for each round, so it has to bear being called on a new draft up to five
  // times.
  EXPECT_EQ(retag.calls, 5);
  EXPECT_EQ(gives(), 5u);
}

TEST_F(SignedChangeTest, AFailingStepEndsTheChangeAtOnce) {
  keep(own_versions(1, 3));
  serve([&](const TrustRequest&) { return state_reply(own_versions(3, 3)); });
  int calls = 0;
  std::function<base::Result<int>(RulesDraft&)> failing = [&](RulesDraft&) -> base::Result<int> {
    ++calls;
    return base::Error("no such tag", base::ErrorKind::InvalidInput);
  };
  auto changed = change(failing);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "no such tag");
  // An error from the step is final and comes back unchanged. Only a version that was not taken
  // leads to another round.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(gives(), 0u);
}

} // namespace
} // namespace quorvel::mesh

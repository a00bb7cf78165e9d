/*
 * Checks what an admin's device reports after it hands in rules with a new recovery code and the
 * reply leaves open whether they were taken. The scripted control plane remembers the version it
 * is given and, depending on the case, shows it afterwards, shows nothing new or refuses. The
 * caller's result, the kept rules and the last question asked then tell whether the device looked
 * the outcome up.
 */
#include "quorvel/mesh/trust/client/trust_actions.h"

#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/recovery_code.h"
#include "quorvel/mesh/trust/client/rules_questions.h"

#include "quorvel/proto/control_error.h"

#include "scripted_trust_fixture.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using proto::TrustReply;
using proto::TrustRequest;
using testing::state_reply;

class TrustActionsTest : public testing::ScriptedTrustFixture {};

TEST_F(TrustActionsTest, AWrittenCodeWhoseOutcomeIsNotKnownIsLookedUpAfterwards) {
  // A Ticket is no answer to a Give, so it leaves the outcome as open as a lost reply would.
  const TrustReply lost{TrustReply::Ticket{}};
  const TrustReply busy{TrustReply::Refused{{proto::ControlErrorCode::Busy, "not now"}}};
  // What the control plane answers to the versions after the newest once the version was
  // handed in: the version itself, or nothing new.
  enum class After { TheVersion, NothingNew, Refused };
  struct Case {
    const char* name;
    TrustReply to_give;
    After after;
    // The outer text of the failure; none: success.
    std::optional<std::string> failure;
    bool caught_up;
  };
  const std::vector<Case> cases = {
      {"taken while the answer was lost", lost, After::TheVersion, std::nullopt, true},
      {"refused by the control plane", busy, After::TheVersion, "not now", false},
      {"catching up fails", lost, After::Refused, std::string(NOT_CERTAIN_WHICH_CODE), true},
      {"not taken", lost, After::NothingNew, unexpected_trust_answer(lost).message(), true},
  };
  const std::string code = make_recovery_code();
  // The script is set up once and reads the running case through this pointer, which has to be set
  // before each action.
  const Case* current = nullptr;
  std::optional<proto::TrustState> given;
  serve([&](const TrustRequest& request) {
    if (const auto* give = std::get_if<TrustRequest::Give>(&request.value)) {
      proto::TrustState state;
      state.headers = give->versions.headers;
      state.document = give->versions.document;
      state.directory = give->versions.directory;
      state.seals = give->versions.seals;
      given = std::move(state);
      return current->to_give;
    }
    // Before anything is handed in, the control plane has just the third version, which the device
    // already keeps.
    if (!given || current->after == After::NothingNew) {
      return state_reply(own_versions(3, 3));
    }
    return current->after == After::TheVersion ? state_reply(*given) : busy;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    given.reset();
    // A successful case leaves its new version in the keeper, so each case needs a fresh one to
    // start from the third version again.
    keeper_ = std::make_shared<RulesKeeper>(device_key_.id(), machine_key_.id(), pool_);
    keep(own_versions(1, 3));
    asked_.clear();
    auto written =
        finish(apply_trust_action(TrustAction{TrustAction::NewRecoveryCode{code}}, asker()));
    if (c.failure) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message(), *c.failure);
    } else {
      ASSERT_TRUE(written) << written.error().chain_text();
      EXPECT_EQ(keeper_->known()->newest().header.recovery,
                EndpointId(recovery_key_from_code(code).value().public_key()));
    }
    ASSERT_FALSE(asked_.empty());
    // A plain refusal settles the matter, so there the Give stays the last question. After an
    // unclear answer something else has to follow it.
    const bool asked_after_give = !std::holds_alternative<TrustRequest::Give>(asked_.back().value);
    EXPECT_EQ(asked_after_give, c.caught_up);
  }
}

} // namespace
} // namespace quorvel::mesh

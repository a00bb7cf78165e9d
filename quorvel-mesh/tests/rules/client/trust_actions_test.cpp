/*
 * Applies recovery-code actions through apply_trust_action and judges them by the result and by
 * what the keeper knows afterwards. Each test installs one script for the control plane and then
 * loops over its cases: it sets current, clears given, puts in a new keeper holding versions 1 to
 * 3, and runs the action. The script saves the handed-in version in given; where it plays that
 * version back to a later question, it acts as a control plane that took the version although its
 * answer was lost.
 */
#include "quorvel/mesh/rules/client/trust_actions.h"

#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/control_client/rules_questions.h"
#include "quorvel/mesh/rules/draft/rules_versions.h"
#include "quorvel/mesh/rules/recovery_code.h"

#include "quorvel/proto/control_error.h"

#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "../../scripted_trust_fixture.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using proto::TrustReply;
using proto::TrustRequest;
using testing::state_reply;

class TrustActionsTest : public testing::ScriptedTrustFixture {};

// After an answer that settles nothing, the client asks for newer versions. Finding its own means
// success, finding none brings back the first failure, and a failed question leaves it uncertain
// which code is in force. A plain refusal settles the matter, so nothing is asked after it.
TEST_F(TrustActionsTest, AWrittenCodeWhoseOutcomeIsNotKnownIsLookedUpAfterwards) {
  // A Ticket does not answer a handed-in version, so it stands for an outcome that is not known.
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
    // Whether a question must follow the handed-in version.
    bool caught_up;
  };
  const std::vector<Case> cases = {
      {"taken while the answer was lost", lost, After::TheVersion, std::nullopt, true},
      {"refused by the control plane", busy, After::TheVersion, "not now", false},
      {"catching up fails", lost, After::Refused, std::string(NOT_CERTAIN_WHICH_CODE), true},
      {"not taken", lost, After::NothingNew, unexpected_trust_answer(lost).message(), true},
  };
  const std::string code = make_recovery_code();
  // The script is installed once and reads the case through this pointer, so it must be set before
  // an action runs.
  const Case* current = nullptr;
  std::optional<proto::TrustState> given;
  serve([&](const TrustRequest& request) {
    if (const auto* give = std::get_if<TrustRequest::Give>(&request.value)) {
      given = trust_state_of(give->versions);
      return current->to_give;
    }
    // Version 3 is the newest the keeper already has, so this answer brings nothing new. It is
    // given before the version is handed in and, for NothingNew, afterwards too.
    if (!given || current->after == After::NothingNew) {
      return state_reply(own_versions(3, 3));
    }
    return current->after == After::TheVersion ? state_reply(*given) : busy;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    given.reset();
    keeper_ = std::make_shared<RulesKeeper>(device_key_.id(), machine_key_.id(), pool_);
    keep(own_versions(1, 3));
    // Emptied after the keeper is set up, so that the last entry belongs to this case's action.
    asked_.clear();
    auto written =
        finish(apply_trust_action(TrustAction{TrustAction::NewRecoveryCode{code}}, asker()));
    if (c.failure) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message(), *c.failure);
    } else {
      ASSERT_TRUE(written) << written.error().chain_text();
      // The rules hold the public key derived from the code, so it is derived again here to
      // compare.
      EXPECT_EQ(keeper_->known()->newest().header.recovery,
                EndpointId(recovery_key_from_code(code).value().public_key()));
    }
    ASSERT_FALSE(asked_.empty());
    // The last request tells it: if that is the Give itself, no question came after it.
    const bool asked_after_give = !std::holds_alternative<TrustRequest::Give>(asked_.back().value);
    EXPECT_EQ(asked_after_give, c.caught_up);
  }
}

// Without sealing, a new code goes in by its key alone, and handing in only the post-quantum half
// is refused before a version is sent. Once the control plane seals, the same action gives the
// rules a post-quantum part.
TEST_F(TrustActionsTest, TheCodesPostQuantumHalfGoesOnlyIntoRulesThatCanHoldIt) {
  // Rules without a post-quantum part, as a control plane that does not seal keeps them.
  testing::RulesChainBuilder classical;
  const std::vector<const SigningKeys*> admins = {own_keys_.get()};
  Document document = testing::network_of(admins, 1, false);
  document.directory = directory_digest(directory_bytes());
  // Three versions of one document, a step apart in time, with no recovery key so far.
  for (std::uint64_t i = 0; i < 3; ++i) {
    classical.add(document, *own_keys_, testing::T0 + i, {std::nullopt, false});
  }
  // Both ends are included and count from 1, while state takes the number before the first:
  // versions 3 to 3 become state(2, 3).
  const auto versions = [&](std::size_t first, std::size_t last, bool sealing) {
    proto::TrustState state = classical.state(first - 1, last);
    state.directory = directory_bytes();
    state.sealing = sealing;
    return state;
  };

  const std::string code = make_recovery_code();
  struct Case {
    const char* name;
    TrustAction action;
    // The control plane's post-quantum switch.
    bool sealing;
    std::optional<std::string_view> failure;
  };
  const std::vector<Case> cases = {
      {"a new code", TrustAction{TrustAction::NewRecoveryCode{code}}, false, std::nullopt},
      {"its post-quantum half", TrustAction{TrustAction::PostQuantumCode{code}}, false,
       CONTROL_KEEPS_NO_PQ_SIGNATURES},
      {"its post-quantum half once the control plane seals",
       TrustAction{TrustAction::PostQuantumCode{code}}, true, std::nullopt},
  };
  const Case* current = nullptr;
  // Keeps the versions as they were handed in, because the seals are counted below.
  std::optional<proto::RulesVersions> given;
  serve([&](const TrustRequest& request) {
    if (const auto* give = std::get_if<TrustRequest::Give>(&request.value)) {
      given = give->versions;
      return TrustReply{TrustReply::Done{}};
    }
    return state_reply(versions(3, 3, current->sealing));
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    given.reset();
    keeper_ = std::make_shared<RulesKeeper>(device_key_.id(), machine_key_.id(), pool_);
    // Kept with sealing off in all cases, so in the third one the client learns of it only from
    // the script's answers.
    keep(versions(1, 3, false));
    auto done = finish(apply_trust_action(c.action, asker()));
    if (c.failure) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), *c.failure);
      EXPECT_FALSE(given) << "a version was handed in";
      continue;
    }
    ASSERT_TRUE(done) << done.error().chain_text();
    ASSERT_TRUE(given);
    const std::shared_ptr<const Known> kept = keeper_->known();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->newest().header.recovery,
              EndpointId(recovery_key_from_code(code).value().public_key()));
    // The key alone in rules that stay without a post-quantum part; with one, its half too, and
    // the version is sealed.
    ASSERT_EQ(kept->document.pq.has_value(), c.sealing);
    // One version is handed in, so there is one seal when the control plane seals and none
    // otherwise.
    EXPECT_EQ(given->seals.size(), c.sealing ? 1u : 0u);
    if (c.sealing) {
      EXPECT_EQ(kept->document.pq->recovery, recovery_of_code(code).value().pq);
    }
  }
}

// The code's key is in the rules from the start, so finding it there after a lost answer proves
// nothing. Success has to depend on the post-quantum half being in the rules that the control
// plane gives back.
TEST_F(TrustActionsTest, AfterALostAnswerThePostQuantumHalfCountsOnlyWhenTheRulesHoldIt) {
  // Post-quantum rules that hold the code's key without its post-quantum half.
  const std::string code = make_recovery_code();
  const EndpointId key(recovery_key_from_code(code).value().public_key());
  testing::RulesChainBuilder keyed;
  const std::vector<const SigningKeys*> admins = {own_keys_.get()};
  Document document = testing::network_of(admins, 1, true);
  document.directory = directory_digest(directory_bytes());
  for (std::uint64_t i = 0; i < 3; ++i) {
    // All three versions carry the code's key and a post-quantum part, but the half that belongs
    // to the code is not put in.
    keyed.add(document, *own_keys_, testing::T0 + i, {key, true});
  }
  const auto versions = [&](std::size_t first, std::size_t last) {
    proto::TrustState state = keyed.state(first - 1, last);
    state.directory = directory_bytes();
    state.sealing = true;
    return state;
  };

  struct Case {
    const char* name;
    // Whether the control plane took the version whose answer was lost.
    bool taken;
  };
  const Case* current = nullptr;
  std::optional<proto::TrustState> given;
  serve([&](const TrustRequest& request) {
    if (const auto* give = std::get_if<TrustRequest::Give>(&request.value)) {
      given = trust_state_of(give->versions);
      given->sealing = true;
      return TrustReply{TrustReply::Ticket{}};
    }
    // Gives the new version back only if it was handed in and the case says it was taken;
    // otherwise version 3, which the keeper knows already.
    return state_reply(given && current->taken ? *given : versions(3, 3));
  });
  for (const Case& c : {Case{"taken", true}, Case{"not taken", false}}) {
    SCOPED_TRACE(c.name);
    current = &c;
    given.reset();
    keeper_ = std::make_shared<RulesKeeper>(device_key_.id(), machine_key_.id(), pool_);
    keep(versions(1, 3));
    auto done =
        finish(apply_trust_action(TrustAction{TrustAction::PostQuantumCode{code}}, asker()));
    ASSERT_TRUE(given) << "no version was handed in";
    // The key was in force before either way: only the half tells whether the version went in.
    EXPECT_EQ(keeper_->known()->newest().header.recovery, key);
    if (c.taken) {
      ASSERT_TRUE(done) << done.error().chain_text();
      ASSERT_TRUE(keeper_->known()->document.pq);
      EXPECT_EQ(keeper_->known()->document.pq->recovery, recovery_of_code(code).value().pq);
    } else {
      // Nothing new was found, so the failure is the one the Ticket caused at first.
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(),
                unexpected_trust_answer(TrustReply{TrustReply::Ticket{}}).message());
    }
  }
}

} // namespace
} // namespace quorvel::mesh

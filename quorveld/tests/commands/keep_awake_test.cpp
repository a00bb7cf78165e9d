// KeepAwake: asking changes nothing, the choice is remembered in the state folder before it is
// applied, a hold the system refuses still counts as wanted with its problem, and a restarted
// agent wants what was chosen before.

#include "quorvel/agent/commands/keep_awake.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvel::agent {
namespace {

proto::AwakeState state_of(const proto::AgentReply& reply) {
  const auto* state = std::get_if<proto::AwakeState>(&reply.value);
  EXPECT_NE(state, nullptr);
  return state != nullptr ? *state : proto::AwakeState{};
}

TEST(KeepAwake, ChoiceIsRememberedAndApplied) {
  base::testing::TempFolder state;
  std::filesystem::path file = state.path() / std::string(KEEP_AWAKE_FILE);
  std::shared_ptr<Awake> awake = Awake::load(state.path());
  EXPECT_EQ(state_of(awake->change(std::nullopt)), (proto::AwakeState{false, std::nullopt}));
  // Off while nothing is remembered is no failure.
  EXPECT_EQ(state_of(awake->change(false)), (proto::AwakeState{false, std::nullopt}));

  proto::AwakeState on = state_of(awake->change(true));
  EXPECT_TRUE(on.on);
  // Without a login manager the system refuses the hold; the choice stands all the same.
  if (on.problem) {
    EXPECT_TRUE(on.problem->starts_with("the system refused") ||
                *on.problem == sys::KEEP_AWAKE_UNAVAILABLE)
        << *on.problem;
  }
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(state_of(awake->change(std::nullopt)), on);
  EXPECT_TRUE(Awake::load(state.path())->state().on);

  EXPECT_EQ(state_of(awake->change(false)), (proto::AwakeState{false, std::nullopt}));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(Awake::load(state.path())->state().on);
}

TEST(KeepAwake, ChoiceThatCannotBeRememberedIsAnError) {
  base::testing::TempFolder state;
  std::shared_ptr<Awake> awake = Awake::load(state.path() / "missing" / "folder");
  proto::AgentReply reply = awake->change(true);
  const auto* error = std::get_if<proto::ErrorBody>(&reply.value);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, proto::AgentErrorCode::Io);
  EXPECT_TRUE(error->message.starts_with("remembering the choice: ")) << error->message;
  EXPECT_FALSE(awake->state().on);
}

} // namespace
} // namespace quorvel::agent

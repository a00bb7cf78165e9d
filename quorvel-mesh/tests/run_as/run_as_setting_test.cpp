#include "quorvel/mesh/run_as/run_as_setting.h"

#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "../control_client/control_plane_double.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using proto::AccountSetting;
using proto::RunAsAccount;
using proto::RunAsEdit;
using proto::RunAsPolicy;
using proto::RunAsScope;
using proto::RunAsUse;

RunAsAccount account(std::string name) {
  return {std::move(name), {AccountSetting::NoPassword{".\\backup"}}, 0};
}

// The result is used unchecked, so encoding has to succeed even for the policies with too many or
// unsorted accounts. Those limits are tested on the reading side.
base::Bytes bytes_of(const RunAsPolicy& policy) {
  return *proto::encode_run_as_policy(policy);
}

// A setting that breaks a limit is refused whole and never cut down to the part that fits.
TEST(ReadRunAsPolicy, TakesASettingWholeOrCallsItNewer) {
  RunAsPolicy full;
  // The numbers are padded with zeros because accounts must be sorted as text: a02 comes before
  // a10, while a plain a2 would come after it.
  for (int i = 0; i < 64; ++i) {
    full.accounts.push_back(account(fmt::format("a{:02}", i)));
  }
  for (int i = 0; i < 256; ++i) {
    full.uses.push_back({RunAsScope{RunAsScope::Tag{fmt::format("t{:03}", i)}}, {}, std::nullopt});
  }
  // The name b sorts after a63, so the order is still right and the 65th account is the only thing
  // wrong.
  RunAsPolicy too_many = full;
  too_many.accounts.push_back(account("b"));
  RunAsPolicy unsorted;
  unsorted.accounts = {account("sql"), account("backup")};
  // The setting before the extra byte is valid. Bytes left over after it must not be ignored.
  base::Bytes longer = bytes_of(full);
  longer.push_back(0);

  struct Case {
    std::string name;
    base::Bytes bytes;
    // Empty: read.
    std::string refusal;
  };
  // Bytes that cannot be decoded give the plain message. Those that decode but break a rule add
  // the reason in brackets.
  const std::vector<Case> cases = {
      {"no bytes", {}, ""},
      {"the most accounts and uses", bytes_of(full), ""},
      {"one byte more", longer, "a setting from a newer Quorvel, which this program cannot read"},
      {"bytes that are no setting",
       {0xff, 0xff, 0xff},
       "a setting from a newer Quorvel, which this program cannot read"},
      {"one account too many", bytes_of(too_many),
       "a setting from a newer Quorvel, which this program cannot read (too many accounts or "
       "uses)"},
      {"accounts out of order", bytes_of(unsorted),
       "a setting from a newer Quorvel, which this program cannot read (accounts are sorted by "
       "name, each once)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<RunAsPolicy> read = read_run_as_policy(c.bytes);
    if (c.refusal.empty()) {
      ASSERT_TRUE(read) << read.error().message();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.refusal);
    }
  }
  // No bytes at all mean an empty setting, not an error.
  EXPECT_EQ(read_run_as_policy({}).value(), RunAsPolicy{});
  EXPECT_EQ(read_run_as_policy(bytes_of(full)).value(), full);
}

// The context "reading control response" marks a missing answer, also under further contexts. An
// error made from a ControlRefused is an answer, whatever its words or added context.
TEST(ReadControlResponse, TellsAMissingAnswerFromARefusalThatSaysSo) {
  const base::Error unread = base::Error("early eof").context("reading control response");
  EXPECT_TRUE(read_control_response(unread));
  EXPECT_TRUE(read_control_response(base::Error(unread).context("asking for accounts")));
  EXPECT_FALSE(read_control_response(base::Error("the control plane does not answer")));
  const base::Error refusal =
      ControlRefused{{proto::ControlErrorCode::Invalid, "failed while reading control response"}}
          .to_error();
  EXPECT_FALSE(read_control_response(refusal));
  EXPECT_FALSE(read_control_response(base::Error(refusal).context("reading control response")));
}

// The wording depends on which optional parts of an edit are set, so each combination has its own
// sentence.
TEST(DescribeRunAsChange, WordsEachKindOfChange) {
  const RunAsScope all{RunAsScope::All{}};
  struct Case {
    RunAsEdit change;
    std::string want;
  };
  // A use has two levels of optional. An empty outer one removes the use; a set outer one with an
  // empty inner one means the agent's own account. An empty list of programs is worded as
  // "commands".
  const std::vector<Case> cases = {
      {{RunAsEdit::Account{"sql", std::nullopt}}, "account sql removed"},
      {{RunAsEdit::Account{"sql", AccountSetting{AccountSetting::Password{"CORP\\sql"}}}},
       "account sql is CORP\\sql (with a password kept on the machine)"},
      {{RunAsEdit::NewPassword{"sql"}}, "account sql has a new password"},
      {{RunAsEdit::Use{all, {"sqlcmd"}, std::nullopt}}, "the use was removed"},
      {{RunAsEdit::Use{all, {"sqlcmd", "ssms"}, std::optional<std::string>{}}},
       "sqlcmd, ssms run as the agent's own account"},
      {{RunAsEdit::Use{all, {}, std::optional<std::string>{"sql"}}}, "commands run as sql"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(describe_run_as_change(c.change), c.want);
  }
}

class RunAsQuestionTest : public testing::ControlPlaneDoubleTest {
protected:
  // Builds a new asker for each question and runs the question to its end on the test's io, so the
  // tests can stay free of waiting code.
  base::Result<RunAsAccounts> ask() {
    RulesAsker asker{node_, std::make_shared<const DeviceKey>(device_key_), address_, keeper_};
    return *transport::testing::run(io_, ask_run_as_accounts(asker, std::chrono::seconds(20)));
  }

  // Made from the keys and the pool of the base class, which are ready by then because a base is
  // built before the members of the derived class.
  std::shared_ptr<RulesKeeper> keeper_ =
      std::make_shared<RulesKeeper>(device_key_.id(), control_key_.id(), pool_);
};

// Looks at both directions: the reply is kept as it came and also decoded into a policy, and the
// request that was seen is of the RunAs kind.
TEST_F(RunAsQuestionTest, ReadsTheSettingThatTheControlPlaneKeeps) {
  RunAsPolicy policy;
  policy.accounts = {account("backup")};
  proto::RunAsOverview overview{bytes_of(policy), {}};
  start_control(testing::answering(proto::ControlReply{proto::ControlReply::RunAs{overview}}));
  base::Result<RunAsAccounts> accounts = ask();
  ASSERT_TRUE(accounts) << accounts.error().chain_text();
  EXPECT_EQ(accounts->policy, policy);
  EXPECT_EQ(accounts->overview, overview);
  // Has to stop the test here if nothing was received, as the next check reads the first request.
  ASSERT_FALSE(seen_->requests.empty());
  EXPECT_TRUE(
      std::holds_alternative<proto::ControlRequest::RunAs>(seen_->requests[0].request.value));
}

// The stream ends without a reply, and this is turned into advice to update instead of a bare read
// error.
TEST_F(RunAsQuestionTest, AnAnswerThatNeverComesIsAnOldControlPlane) {
  start_control(testing::Behaviour{testing::Reaction::EndStream, {}});
  base::Result<RunAsAccounts> old = ask();
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(),
            "the control plane did not answer this: it is probably too old for accounts for "
            "commands and needs an update");
}

// The counterpart to the test above: the reply holds the words that mark a missing answer, but it
// is a reply, so its own message must come through.
TEST_F(RunAsQuestionTest, ARefusalInTheWordsOfAMissingAnswerIsARefusal) {
  start_control(testing::answering(proto::ControlReply{proto::ControlReply::Error{
      {proto::ControlErrorCode::Invalid, "failed while reading control response"}}}));
  base::Result<RunAsAccounts> refused = ask();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed while reading control response");
}

} // namespace
} // namespace quorvel::mesh

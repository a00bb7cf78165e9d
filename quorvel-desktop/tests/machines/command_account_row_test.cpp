/*
 * Follows the account under which a machine runs its commands from the policy to the row and back.
 * One function reads the machine's present choice out of the policy and another turns a choice
 * into an edit; the row shows the first and hands its caller a start that carries the second. The
 * row test depends on order: the row opens only after the overview has been given its value.
 */
#include "quorvel/desktop/machines/command_account_row.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::command_account_row_test {
namespace {

using testing::HeadlessUi;

const proto::EndpointId NAS{proto::EndpointId::Array{3}};
const proto::EndpointId PI{proto::EndpointId::Array{4}};

// An empty list of programs makes a use for commands in general, and an absent account means the
// agent's own.
proto::RunAsUse use_of(proto::RunAsScope scope, std::vector<std::string> programs,
                       std::optional<std::string> account) {
  return {std::move(scope), std::move(programs), std::move(account)};
}

// Both accounts are in the policy whatever its uses say, so the row can offer "svc" even while the
// only use names "backup".
proto::RunAsPolicy policy_with(std::vector<proto::RunAsUse> uses) {
  proto::RunAsPolicy policy;
  policy.accounts = {{"backup", {proto::AccountSetting::NoPassword{".\\backup"}}, 0},
                     {"svc", {proto::AccountSetting::NoPassword{".\\svc"}}, 0}};
  policy.uses = std::move(uses);
  return policy;
}

TEST(CommandAccountRow, TheMachinesOwnUseForCommandsInGeneralIsItsChoice) {
  const proto::RunAsScope nas{proto::RunAsScope::Machine{NAS}};
  struct Case {
    const char* name;
    std::vector<proto::RunAsUse> uses;
    kit::RunAsChoice want;
  };
  // Only a use whose scope is this very machine and whose program list is empty counts. In the
  // last case "svc" is the choice although tar runs as "backup"; in all the cases without such a
  // use the answer is FollowWider.
  const std::vector<Case> cases = {
      {"no use: the wider choice", {}, kit::FollowWider{}},
      {"a use of all machines and of a tag are wider ones",
       {use_of({proto::RunAsScope::All{}}, {}, "svc"),
        use_of({proto::RunAsScope::Tag{"prod"}}, {}, "svc")},
       kit::FollowWider{}},
      {"another machine's use",
       {use_of({proto::RunAsScope::Machine{PI}}, {}, "svc")},
       kit::FollowWider{}},
      {"a use for one program only", {use_of(nas, {"backup"}, "backup")}, kit::FollowWider{}},
      {"the agent's own account", {use_of(nas, {}, std::nullopt)}, kit::AgentAccount{}},
      {"a named account beside a program's",
       {use_of(nas, {}, "svc"), use_of(nas, {"tar"}, "backup")},
       kit::NamedAccount{"svc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(machine_run_as_choice(policy_with(c.uses), NAS), c.want);
  }
}

TEST(CommandAccountRow, AChoiceIsTheMachinesUseAndTheWiderChoiceRemovesIt) {
  const proto::RunAsScope nas{proto::RunAsScope::Machine{NAS}};
  // Two kinds of emptiness must be kept apart: a bare RunAsChoice() removes the machine's use,
  // while one built from an empty optional, as in the next check, keeps a use that names the
  // agent's own account.
  EXPECT_EQ(machine_run_as_edit(NAS, kit::FollowWider{}),
            (proto::RunAsEdit{proto::RunAsEdit::Use{nas, {}, proto::RunAsChoice()}}));
  EXPECT_EQ(machine_run_as_edit(NAS, kit::AgentAccount{}),
            (proto::RunAsEdit{
                proto::RunAsEdit::Use{nas, {}, proto::RunAsChoice(std::optional<std::string>())}}));
  EXPECT_EQ(machine_run_as_edit(NAS, kit::NamedAccount{"svc"}),
            (proto::RunAsEdit{proto::RunAsEdit::Use{
                nas, {}, proto::RunAsChoice(std::optional<std::string>("svc"))}}));
}

TEST(CommandAccountRow, TheRowOffersTheNetworksAccountsAndAsksForTheNewChoiceOnly) {
  HeadlessUi ui{ImVec2(600, 500)};
  RunAsPageState run_as;
  proto::Device machine;
  machine.id = NAS;
  machine.name = "nas";
  std::optional<RunAsStart> asked;
  const auto page = [&] {
    // A start is kept until the test looks, because later frames of the same click return none and
    // must not erase it.
    if (auto start = show_command_account_row(run_as, machine)) {
      asked = std::move(start);
    }
  };
  // Before the setting is loaded the row waits, showing the wider choice.
  ui.frame(page);
  EXPECT_TRUE(ui.find_text("Commands and terminals run as"));
  EXPECT_TRUE(ui.find_text("As the wider choice says"));
  ASSERT_TRUE(ui.click_text("As the wider choice says", page));
  ui.frame(page);
  EXPECT_FALSE(ui.find_text("The agent's own account")) << "a waiting row does not open";

  // The overview arrives with "backup" as the machine's own choice, so the row now shows that name
  // and may open.
  run_as.overview.set_value(
      {policy_with({use_of({proto::RunAsScope::Machine{NAS}}, {}, "backup")}), {}});
  ui.frame(page);
  ASSERT_TRUE(ui.find_text("backup"));
  // The present choice again asks for nothing.
  ASSERT_TRUE(ui.click_text("backup", page));
  ui.frame(page);
  // The name is now drawn at least twice, in the row and in the list under it, which proves that
  // the list is open.
  ASSERT_TRUE(ui.find_texts("backup").size() >= 2);
  ASSERT_TRUE(ui.click_text("svc", page));
  ASSERT_TRUE(asked.has_value());
  // "svc" is set up with NoPassword, and the start carries none.
  EXPECT_FALSE(asked->password);
  // The start holds this one edit and not a whole policy, so the accounts and the other uses are
  // not part of the request.
  EXPECT_EQ(asked->changes,
            (std::vector<proto::RunAsEdit>{machine_run_as_edit(NAS, kit::NamedAccount{"svc"})}));
}

} // namespace
} // namespace quorvel::desktop::command_account_row_test

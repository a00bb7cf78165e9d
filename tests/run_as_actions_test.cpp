// The accounts for commands changed from an admin's device against a running
// `quorvel_control run`: the sentences of a list of changes joined into one, the password sealed
// to the machines that use the account (or to those that lack its version), and the same changes
// made as signed versions of the rules.

#include "mesh_devices_fixture.h"

#include "quorvel/desktop/run_as/run_as_actions.h"

#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/run_as/run_as_setting.h"

#include "quorvel/proto/run_as_policy.h"

#include <string>
#include <vector>

namespace quorvel::control::e2e {
namespace {

using desktop::PasswordToSeal;
using proto::AccountSetting;
using proto::RunAsEdit;
using proto::RunAsScope;

class RunAsActionsTest : public MeshDevicesTest {
protected:
  // A network with Ada's admin laptop of this process and two machines "nas" and "pi", both on
  // Linux, whose agents take accounts for commands.
  struct Office {
    MeshDevice* ada = nullptr;
    TestDevice* nas = nullptr;
    TestDevice* pi = nullptr;
  };
  Office office(const std::string& name) {
    Office made;
    made.ada =
        join_device(command({"network", "create", name, "--admin", "ada@example.com"}).value(),
                    device_info("laptop"));
    made.nas = enrolled(command({"key", "create", name, "--agent"}).value(), device_info("nas"));
    made.pi = enrolled(command({"key", "create", name, "--agent"}).value(), device_info("pi"));
    return made;
  }

  static std::string text_of(const base::Result<std::string>& outcome) {
    return outcome ? *outcome : "failed: " + outcome.error().chain_text();
  }

  std::string change(MeshDevice& admin, std::vector<RunAsEdit> changes,
                     std::optional<PasswordToSeal> password = std::nullopt) {
    return text_of(
        run(desktop::change_run_as(admin.asker(), std::move(changes), std::move(password))));
  }

  static RunAsEdit add_account(std::string name, AccountSetting setting) {
    return {RunAsEdit::Account{std::move(name), std::move(setting)}};
  }
  static RunAsEdit use_everywhere(std::vector<std::string> programs, std::string account) {
    return {RunAsEdit::Use{RunAsScope{RunAsScope::All{}}, std::move(programs),
                           std::optional<std::string>(std::move(account))}};
  }
  static AccountSetting with_password(std::string account) {
    return {AccountSetting::Password{std::move(account)}};
  }

  // The machine's report that it holds `version` of `account`'s password.
  void report_version(TestDevice& machine, const std::string& account, std::uint32_t version) {
    const Reply reply =
        ask(machine,
            Request{Request::RunAsReport{{{{account, version, std::nullopt}}, std::nullopt, 5}}});
    ASSERT_TRUE(std::holds_alternative<Reply::Noted>(reply.value)) << describe(reply);
  }
};

TEST_F(RunAsActionsTest, TheControlPlaneKeepsTheSettingAndThePasswordGoesSealedToItsMachines) {
  Office office = this->office("plain-run-as");
  ASSERT_TRUE(office.ada && office.nas && office.pi);
  MeshDevice& ada = *office.ada;

  struct Step {
    std::string_view what;
    std::vector<RunAsEdit> changes;
    std::optional<std::tuple<std::string, std::string, bool>> password;
    std::string want;
  };
  std::vector<Step> steps;
  steps.push_back({"a new account that no use names yet",
                   {add_account("sql", with_password("CORP\\sql-svc"))},
                   std::tuple{"sql", "first pw", false},
                   "Account sql is CORP\\sql-svc (with a password kept on the machine); no machine "
                   "uses sql yet: give the password again once one does."});
  steps.push_back(
      {"a use that reaches both machines, and a no-password account beside it",
       {use_everywhere({}, "sql"), add_account("backup", {AccountSetting::NoPassword{".\\backup"}}),
        use_everywhere({"rsync"}, "backup")},
       std::nullopt,
       "Commands run as sql; account backup is .\\backup (no password: this machine "
       "only); rsync run as backup."});
  steps.push_back({"giving the current version reaches both",
                   {},
                   std::tuple{"sql", "first pw", true},
                   "The password was sealed to 2 machines."});
  steps.push_back({"a new password goes to every machine",
                   {{RunAsEdit::NewPassword{"sql"}}},
                   std::tuple{"sql", "second pw", false},
                   "Account sql has a new password; the password was sealed to 2 machines."});
  steps.push_back({"an account without a password has none to seal",
                   {},
                   std::tuple{"backup", "pw", false},
                   "failed: backup logs on without a password"});
  steps.push_back({"a password with a zero byte",
                   {},
                   std::tuple{"sql", std::string("a\0b", 3), false},
                   "failed: the password must have 1 to 256 characters"});
  steps.push_back({"a password for an account that is not there",
                   {},
                   std::tuple{"web", "pw", false},
                   "failed: there is no account web"});
  for (Step& step : steps) {
    SCOPED_TRACE(step.what);
    std::optional<PasswordToSeal> password;
    if (step.password) {
      password.emplace(std::get<0>(*step.password), std::get<1>(*step.password),
                       std::get<2>(*step.password));
    }
    EXPECT_EQ(change(ada, std::move(step.changes), std::move(password)), step.want);
  }

  // Once a machine holds the newest version, giving it again skips that machine; once all do,
  // nobody lacks it.
  auto accounts = run(mesh::ask_run_as_accounts(ada.asker(), 20s));
  ASSERT_TRUE(accounts) << accounts.error().chain_text();
  ASSERT_EQ(accounts->policy.accounts.size(), 2u);
  const std::uint32_t version = accounts->policy.accounts[1].version;
  EXPECT_EQ(accounts->policy.accounts[1].name, "sql");
  ASSERT_NO_FATAL_FAILURE(report_version(*office.nas, "sql", version));
  EXPECT_EQ(change(ada, {}, PasswordToSeal("sql", "second pw", true)),
            "The password was sealed to 1 machine.");
  ASSERT_NO_FATAL_FAILURE(report_version(*office.pi, "sql", version));
  EXPECT_EQ(change(ada, {}, PasswordToSeal("sql", "second pw", true)),
            "No machine uses sql yet: give the password again once one does.");

  // A failing change in the middle keeps the ones before it and shows only its failure.
  EXPECT_EQ(change(ada, {use_everywhere({"ssms"}, "sql"), use_everywhere({"psql"}, "web")}),
            "failed: there is no account web");
  accounts = run(mesh::ask_run_as_accounts(ada.asker(), 20s));
  ASSERT_TRUE(accounts) << accounts.error().chain_text();
  EXPECT_EQ(accounts->policy.uses.size(), 3u);
}

TEST_F(RunAsActionsTest, WithSignedRulesEachChangeIsANewVersionSignedHere) {
  Office office = this->office("signed-run-as");
  ASSERT_TRUE(office.ada && office.nas && office.pi);
  MeshDevice& ada = *office.ada;
  MeshDevice* bo =
      join_device(command({"key", "create", "signed-run-as"}).value(), device_info("bo-laptop"));
  ASSERT_NE(bo, nullptr);
  ASSERT_NO_FATAL_FAILURE(sign_rules("signed-run-as", ada));
  auto current = run(mesh::ensure_rules_current(ada.asker(), 20s));
  ASSERT_TRUE(current && *current) << (current ? "none" : current.error().chain_text());
  const std::uint64_t first = ada.newest();

  EXPECT_EQ(change(ada,
                   {add_account("sql", with_password("CORP\\sql-svc")),
                    use_everywhere({"sqlcmd"}, "sql")},
                   PasswordToSeal("sql", "pw", false)),
            "Account sql is CORP\\sql-svc (with a password kept on the machine); sqlcmd on all "
            "Windows machines run as sql; the password was sealed to 2 machines.");
  EXPECT_EQ(ada.newest(), first + 2) << "one version for each change";
  auto accounts = run(mesh::ask_run_as_accounts(ada.asker(), 20s));
  ASSERT_TRUE(accounts) << accounts.error().chain_text();
  ASSERT_EQ(accounts->policy.uses.size(), 1u);
  EXPECT_EQ(accounts->policy.uses[0].programs, std::vector<std::string>{"sqlcmd"});

  // A member's device is no signer of the rules: it fails before it drafts anything.
  EXPECT_EQ(change(*bo, {{RunAsEdit::Account{"sql", std::nullopt}}}),
            "failed: only admin devices can do this");
  EXPECT_EQ(ada.newest(), first + 2);

  // A use of a machine that the rules do not know is refused in the draft.
  EXPECT_EQ(change(ada, {{RunAsEdit::Use{RunAsScope{RunAsScope::Machine{proto::EndpointId{}}},
                                         {},
                                         std::optional<std::string>("sql")}}}),
            "failed: that is no machine of this network");
  EXPECT_EQ(ada.newest(), first + 2);
}

} // namespace
} // namespace quorvel::control::e2e

// An account for commands chosen from an admin's device reaches a real machine: a user of the
// machine with a password, sealed here to the machine alone, under which a member's command then
// runs. Making the user needs root; without it the test is skipped.

#include "running_agent_fixture.h"

#include "quorvel/desktop/run_as/run_as_actions.h"

#include "quorvel/mesh/computers/network_lists.h"
#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/run_as/run_as_setting.h"

#include "quorvel/proto/agent_messages.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::control::e2e {
namespace {

using proto::AccountSetting;
using proto::RunAsEdit;
using proto::RunAsScope;

constexpr std::uint8_t EXEC_AND_READ = 0x05;
constexpr std::string_view LOCAL_USER = "qvtest";
constexpr std::string_view LOCAL_PASSWORD = "Qv-test-password-1";

class RunAsOnMachineTest : public RunningAgentTest {
protected:
  // The user `LOCAL_USER` of this computer with `LOCAL_PASSWORD`, made anew if missing.
  static bool make_local_user() {
    // Another test may make the same user at once: each step is tried again while the other
    // holds the account files' lock.
    const std::string make =
        fmt::format("for i in 1 2 3 4 5 6 7 8 9 10; do id -u {0} >/dev/null 2>&1 && exit 0; "
                    "useradd --no-create-home --shell /bin/sh {0} && exit 0; sleep 0.3; done; "
                    "exit 1",
                    LOCAL_USER);
    const std::string password =
        fmt::format("for i in 1 2 3 4 5 6 7 8 9 10; do echo '{}:{}' | chpasswd && exit 0; "
                    "sleep 0.3; done; exit 1",
                    LOCAL_USER, LOCAL_PASSWORD);
    return std::system(make.c_str()) == 0 && std::system(password.c_str()) == 0;
  }

  void allow(Member& admin, const std::string& from, const std::string& to, std::uint8_t bits) {
    const proto::RuleSpec rule{
        {proto::Selector::Device{from}}, {proto::Selector::Device{to}}, {bits}};
    auto added = run(mesh::request_once(admin.node, admin.control, Member::LIMIT,
                                        Request{Request::AddRule{rule}}));
    ASSERT_TRUE(added) << added.error().chain_text();
    ASSERT_TRUE(std::holds_alternative<Reply::RuleAdded>(added->value)) << describe(*added);
  }

  // The machines that still lack the account's newest password, once reported or after a while.
  std::vector<std::string> lacking_password(Member& admin, const std::string& account) {
    std::vector<std::string> names;
    for (int attempt = 0; attempt < 200; ++attempt) {
      auto accounts = run(mesh::ask_run_as_accounts(admin.asker(), 20s));
      auto devices = run(mesh::list_network_devices(admin.asker(), 20s));
      if (!accounts || !devices) {
        ADD_FAILURE() << (accounts ? devices.error().chain_text() : accounts.error().chain_text());
        return {"?"};
      }
      names.clear();
      for (const proto::RunAsAccount& each : accounts->policy.accounts) {
        if (each.name != account) {
          continue;
        }
        for (const proto::Device* machine : desktop::machines_for_password(
                 accounts->policy, accounts->overview.reports, *devices, each, true)) {
          names.push_back(machine->name);
        }
      }
      if (names.empty()) {
        return names;
      }
      std::this_thread::sleep_for(100ms);
    }
    return names;
  }
};

TEST_F(RunAsOnMachineTest, AMembersCommandRunsAsTheLocalUserWhosePasswordWasSealedToTheMachine) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "making a user of this computer needs root";
  }
  ASSERT_TRUE(make_local_user());
  Member* ada = joined_network_with_admin_laptop("run-as-m1");
  ASSERT_NE(ada, nullptr);
  Machine* m1 = serving_machine("run-as-m1", "m1");
  ASSERT_NE(m1, nullptr);
  Member* phone = joined(command({"key", "create", "run-as-m1"}).value(), "phone");
  ASSERT_NE(phone, nullptr);
  ASSERT_NO_FATAL_FAILURE(allow(*ada, "phone", "m1", EXEC_AND_READ));
  ASSERT_TRUE(allows(*m1, *phone, EXEC_AND_READ)) << m1->agent->log();
  ASSERT_TRUE(finds(*phone, *m1));

  std::vector<RunAsEdit> changes = {
      {RunAsEdit::Account{"svc", AccountSetting{AccountSetting::Password{".\\qvtest"}}}},
      {RunAsEdit::Use{
          RunAsScope{RunAsScope::Machine{m1->id}}, {}, std::optional<std::string>("svc")}},
  };
  auto changed = run(desktop::change_run_as(ada->asker(), std::move(changes),
                                            desktop::PasswordToSeal("svc", LOCAL_PASSWORD, false)));
  ASSERT_TRUE(changed) << changed.error().chain_text();
  EXPECT_EQ(*changed, "Account svc is .\\qvtest (with a password kept on the machine); commands "
                      "run as svc; the password was sealed to 1 machine.");

  // The machine opens its copy and reports the version: nothing waits for the password then.
  EXPECT_EQ(lacking_password(*ada, "svc"), std::vector<std::string>{}) << m1->agent->log();

  std::string ran_as;
  for (int attempt = 0; attempt < 100 && ran_as != "qvtest\n"; ++attempt) {
    auto exec = ask_agent_when_allowed(
        *phone, *m1, proto::AgentCommand{proto::AgentCommand::Exec{{"id", "-un"}}});
    ASSERT_TRUE(exec) << exec.error().chain_text();
    const auto* result = std::get_if<proto::ExecResult>(&exec->value);
    ASSERT_NE(result, nullptr);
    ran_as.assign(result->stdout.begin(), result->stdout.end());
    if (ran_as != "qvtest\n") {
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_EQ(ran_as, "qvtest\n") << m1->agent->log();
}

} // namespace
} // namespace quorvel::control::e2e

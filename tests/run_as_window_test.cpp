// The accounts for commands in the app's real window as an admin's device uses them: an account
// of a user of a machine, added with its password on the Machines page, chosen for that machine,
// and its password given to it; a member's command there then runs as that user. Making the user
// needs root; without it the test is skipped.

#include "admin_window_fixture.h"

#include "quorvel/desktop/run_as/run_as_actions.h"
#include "quorvel/desktop/run_as/run_as_section.h"

#include "quorvel/mesh/control_client/control_connection.h"

#include "quorvel/proto/agent_messages.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace quorvel::control::e2e {
namespace {

constexpr std::string_view WINDOW_USER = "qvtest";
constexpr std::string_view WINDOW_USER_PASSWORD = "Qv-test-password-1";
constexpr std::uint8_t WINDOW_EXEC_AND_READ = 0x05;

class AccessPagesWindow : public MachinesPeopleWindow {
protected:
  static bool make_window_user() {
    // Another test may make the same user at once: each step is tried again while the other
    // holds the account files' lock.
    const std::string make =
        fmt::format("for i in 1 2 3 4 5 6 7 8 9 10; do id -u {0} >/dev/null 2>&1 && exit 0; "
                    "useradd --no-create-home --shell /bin/sh {0} && exit 0; sleep 0.3; done; "
                    "exit 1",
                    WINDOW_USER);
    const std::string password =
        fmt::format("for i in 1 2 3 4 5 6 7 8 9 10; do echo '{}:{}' | chpasswd && exit 0; "
                    "sleep 0.3; done; exit 1",
                    WINDOW_USER, WINDOW_USER_PASSWORD);
    return std::system(make.c_str()) == 0 && std::system(password.c_str()) == 0;
  }
};

TEST_F(AccessPagesWindow, AnAccountWithItsPasswordGivenInTheWindowRunsAMembersCommand) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "making a user of this computer needs root";
  }
  ASSERT_TRUE(make_window_user());
  ASSERT_TRUE(admin_app_on_new_network("window-run-as", desktop::Page::Machines));
  ada_.name_pictures_after("access");
  // A second admin's device of this process sets what the window does not: the member's rule
  // and the account's use.
  Member* tab = joined(command({"key", "create", "window-run-as", "--admin"}).value(), "tab");
  ASSERT_NE(tab, nullptr);
  Machine* m1 = serving_machine("window-run-as", "m1");
  ASSERT_NE(m1, nullptr);
  Member* phone = joined(command({"key", "create", "window-run-as"}).value(), "phone");
  ASSERT_NE(phone, nullptr);
  const proto::RuleSpec rule{
      {proto::Selector::Device{"phone"}}, {proto::Selector::Device{"m1"}}, {WINDOW_EXEC_AND_READ}};
  auto added = run(
      mesh::request_once(tab->node, tab->control, Member::LIMIT, Request{Request::AddRule{rule}}));
  ASSERT_TRUE(added && std::holds_alternative<Reply::RuleAdded>(added->value));
  ASSERT_TRUE(allows(*m1, *phone, WINDOW_EXEC_AND_READ)) << m1->agent->log();

  ASSERT_TRUE(ada_.shows("m1")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click("Not now"));
  ASSERT_TRUE(ada_.click_text(desktop::RUN_AS_SECTION_TITLE)) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("Add an account")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click_text(desktop::ACCOUNT_NAME_HINT));
  ASSERT_TRUE(ada_.type("svc"));
  ASSERT_TRUE(ada_.click_text(desktop::WINDOWS_ACCOUNT_HINT));
  ASSERT_TRUE(ada_.type(".\\qvtest"));
  ASSERT_TRUE(ada_.click("With a password")) << ada_.labels_text();
  ASSERT_TRUE(ada_.click_text("Password")) << ada_.texts_text();
  ASSERT_TRUE(ada_.type(WINDOW_USER_PASSWORD));
  ASSERT_TRUE(ada_.click("Add account"));
  // The toast's first line: no use gives the account a machine yet.
  ASSERT_TRUE(ada_.shows("Account svc is .\\qvtest (with a password kept on the machine); no"))
      << ada_.texts_text();
  EXPECT_TRUE(ada_.stops_showing(WINDOW_USER_PASSWORD)) << "the field shows no character of it";

  auto used = run(desktop::change_run_as(
      tab->asker(),
      {{proto::RunAsEdit::Use{proto::RunAsScope{proto::RunAsScope::Machine{m1->id}},
                              {},
                              std::optional<std::string>("svc")}}},
      std::nullopt));
  ASSERT_TRUE(used) << used.error().chain_text();
  ASSERT_TRUE(ada_.shows("1 machine wait for the password")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click_text("Give it to them"));
  ASSERT_TRUE(ada_.click_text("Password")) << ada_.texts_text();
  ASSERT_TRUE(ada_.type(WINDOW_USER_PASSWORD));
  ASSERT_TRUE(ada_.click("Give")) << ada_.labels_text();
  ASSERT_TRUE(ada_.shows("The password was sealed to 1 machine.")) << ada_.texts_text();
  // Once m1 reports that version, nothing waits for it any more.
  EXPECT_TRUE(ada_.stops_showing("1 machine wait for the password")) << m1->agent->log();
  ada_.save_picture("run-as-accounts");

  ASSERT_TRUE(finds(*phone, *m1));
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

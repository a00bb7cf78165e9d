// The Access pages in the app's real window as an admin's device uses them: a network behind a
// machine added from its panel, which runs the offer there, and another offered on the machine
// approved from its card and taken back; an account of a user of a machine, added with its
// password on the Machines page, chosen for that machine, and its password given to it, so that
// a member's command there runs as that user (making the user needs root; without it that test
// is skipped); and the starter rule removed, which ends a member's shells, and the rule for them
// added in the editor.

#include "admin_window_fixture.h"

#include "quorvel/desktop/access/access_page.h"
#include "quorvel/desktop/dialogs/access_dialogs.h"
#include "quorvel/desktop/dialogs/signed_rules_dialogs.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/run_as/run_as_actions.h"
#include "quorvel/desktop/run_as/run_as_section.h"
#include "quorvel/desktop/subnets/networks_behind.h"
#include "quorvel/desktop/subnets/subnet_actions.h"
#include "quorvel/desktop/subnets/subnet_rows.h"

#include "quorvel/control/testing/network_state.h"

#include "quorvel/mesh/agent_client/shell/remote_shell.h"
#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/draft/rules_draft.h"
#include "quorvel/mesh/rules/draft/rules_first_version.h"
#include "quorvel/mesh/rules/draft/rules_versions.h"

#include "quorvel/mesh/control_client/control_connection.h"

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/command_stream_messages.h"
#include "quorvel/proto/network_text.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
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

  // Turns the rules of the network `name` signed before the app takes the laptop over: `admin`
  // drafts version 1 from the tables beside the running control plane and signs it, and it goes
  // into the store. False when a step failed (the test has failed then).
  static bool sign_first_rules(std::string_view name, const Member& admin) {
    const std::uint64_t now = base::unix_time_ms();
    auto state = testing::network_state_in_store(db(), name, admin.key->id(), now);
    if (!state) {
      ADD_FAILURE() << state.error().chain_text();
      return false;
    }
    auto draft = mesh::build_first_rules_document(std::move(*state), admin.key->id(), now);
    auto keys = mesh::device_signing_keys(*admin.key);
    if (!draft || !keys) {
      ADD_FAILURE() << "no first version to sign";
      return false;
    }
    auto sealed = mesh::sign_rules_draft(std::move(*draft), nullptr, *keys);
    if (!sealed || !*sealed) {
      ADD_FAILURE() << (sealed ? "no version" : sealed.error().chain_text());
      return false;
    }
    store_chain(name, mesh::rules_versions_of(std::move(**sealed)));
    return true;
  }

  // The network list of `machine`'s own command line.
  static std::string subnet_list(const Machine& machine) {
    return run_agent_command(machine.state, {"subnet", "list"}, "m1").out;
  }

  // Whether `machine`'s `quorveld subnet list` says `status` of `network` within the window's
  // wait: the machine takes the new rules a moment after the app saw them go through.
  static bool lists_subnet(const Machine& machine, std::string_view network,
                           std::string_view status) {
    for (int attempt = 0; attempt < 300; ++attempt) {
      std::istringstream lines(subnet_list(machine));
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(fmt::format("{} ", network)) && line.ends_with(status)) {
          return true;
        }
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // Opens a shell of `device` on `machine`, types "echo ok" and reads until the line that the
  // command printed; the failure as it came, from the start of the shell or its stream.
  base::Result<void> shell_says_ok(const Member& device, const Machine& machine) {
    auto shell = transport::testing::run(
        io_, mesh::start_shell_session(agent_target(device, machine),
                                       mesh::ShellOptions{{}, {}, 80, 24, {}}));
    if (!shell) {
      return base::Error("the shell hung");
    }
    if (!*shell) {
      return std::move(shell->error());
    }
    auto said = transport::testing::run(io_, type_echo_ok(&(*shell)->stream));
    if (!said) {
      return base::Error("the shell did not print ok");
    }
    return std::move(*said);
  }

  // Whether "ok" stands at the start of a line, after a line break or the terminal's own
  // control codes (the typed line echoes it after a space).
  static bool printed_ok(std::string_view seen) {
    for (std::size_t at = seen.find("ok\r"); at != std::string_view::npos;
         at = seen.find("ok\r", at + 1)) {
      if (at > 0 && (seen[at - 1] == '\n' || seen[at - 1] == '\r')) {
        return true;
      }
    }
    return false;
  }

  // Types the line and reads until the shell printed "ok" on a line of its own.
  static asio::awaitable<base::Result<void>> type_echo_ok(mesh::AgentStream* stream) {
    constexpr std::string_view LINE = "echo ok\n";
    const proto::ShellInput input{
        proto::ShellInput::Data{std::vector<std::uint8_t>(LINE.begin(), LINE.end())}};
    if (auto typed = co_await proto::send_typed_message(stream->send, input); !typed) {
      co_return std::move(typed.error());
    }
    std::string seen;
    while (!printed_ok(seen)) {
      auto next = co_await proto::receive_typed_message<proto::ShellOutput>(stream->recv);
      if (!next) {
        co_return std::move(next.error());
      }
      const auto* data = std::get_if<proto::ShellOutput::Data>(&next->value);
      if (data == nullptr) {
        co_return base::Error("the shell ended: " + seen);
      }
      seen.append(data->bytes.begin(), data->bytes.end());
    }
    co_return base::ok();
  }
};

TEST_F(AccessPagesWindow, ANetworkBehindAMachineIsOfferedApprovedAndTakenBackInTheWindow) {
  // Everyone joins before the rules are signed; the control plane makes no key after that.
  Member* tab = nullptr;
  Machine* m1 = nullptr;
  ASSERT_TRUE(
      admin_app_on_new_network("window-behind", desktop::Page::Machines, [&](Member& laptop) {
        tab = joined(command({"key", "create", "window-behind", "--admin"}).value(), "tab");
        m1 = serving_machine("window-behind", "m1");
        return tab != nullptr && m1 != nullptr && sign_first_rules("window-behind", laptop);
      }));
  ada_.name_pictures_after("access");

  ASSERT_TRUE(ada_.shows("m1")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click("Not now"));
  ASSERT_TRUE(ada_.click_starting("m1")) << ada_.labels_text();
  // Below the details table, out of sight until the panel is scrolled.
  ASSERT_TRUE(ada_.scrolls_to(desktop::NETWORKS_BEHIND_IT, "Machine ID")) << ada_.texts_text();
  ASSERT_TRUE(ada_.scrolls_to("Reach printers, cameras and servers", "Machine ID"))
      << ada_.texts_text();
  ada_.save_picture("machine-networks-behind");
  ASSERT_TRUE(ada_.click(desktop::ADD_A_NETWORK)) << ada_.labels_text();
  ASSERT_TRUE(ada_.shows("A network behind m1")) << ada_.texts_text();
  // The field holds the network the machine's own addresses suggest, else its hint.
  Request list{Request::ListDevices{}};
  auto devices = run(mesh::request_once(tab->node, tab->control, Member::LIMIT, list));
  ASSERT_TRUE(devices) << devices.error().chain_text();
  const auto* listed = std::get_if<Reply::Devices>(&devices->value);
  ASSERT_NE(listed, nullptr);
  std::string in_field(desktop::NETWORK_HINT);
  for (const proto::Device& device : listed->devices) {
    if (device.id == m1->id) {
      if (auto suggested = desktop::suggest_network_for_machine(device.addrs.direct)) {
        in_field = proto::to_string(*suggested);
      }
    }
  }
  ASSERT_TRUE(ada_.click_text(in_field)) << ada_.texts_text();
  // Emptied from its end, as a hand clears a field.
  ASSERT_TRUE(ada_.press("End"));
  for (std::size_t typed = 0; typed < in_field.size(); ++typed) {
    ASSERT_TRUE(ada_.press("BackSpace"));
  }
  ASSERT_TRUE(ada_.type("192.168.50.0/24"));
  ASSERT_TRUE(ada_.shows("192.168.50.0/24")) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows(desktop::ADMINS_MAY_USE_ALL)) << ada_.texts_text();
  ada_.save_picture("add-network");
  ASSERT_TRUE(ada_.click(desktop::ADD_THIS_NETWORK)) << ada_.labels_text();
  // The app ran the offer on m1, waited for it, approved it and added the admins' rule.
  ASSERT_TRUE(ada_.shows("192.168.50.0/24 can be reached through m1"))
      << ada_.texts_text() << m1->agent->log();
  EXPECT_TRUE(lists_subnet(*m1, "192.168.50.0/24", "approved")) << subnet_list(*m1);

  // A network offered on m1's own command line waits for an admin on the Machines page.
  const AgentRan offered = run_agent_command(m1->state, {"subnet", "offer", "192.168.60.0/24"});
  ASSERT_EQ(offered.status, std::optional<int>(0)) << offered.err;
  ASSERT_TRUE(ada_.shows("m1 offers 192.168.60.0/24")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click_in_row_of("m1 offers 192.168.60.0/24", "Approve"));
  ASSERT_TRUE(ada_.shows("192.168.60.0/24 behind m1 is approved")) << ada_.texts_text();
  EXPECT_TRUE(ada_.stops_showing("m1 offers 192.168.60.0/24")) << ada_.texts_text();
  EXPECT_TRUE(lists_subnet(*m1, "192.168.60.0/24", "approved")) << subnet_list(*m1);

  // Taken back in the panel, the second one only.
  ASSERT_TRUE(ada_.click_starting("m1")) << ada_.labels_text();
  ASSERT_TRUE(ada_.scrolls_to(desktop::NETWORKS_BEHIND_IT, "Machine ID")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click_in_row_of("192.168.60.0/24", "Take back"));
  ASSERT_TRUE(ada_.shows("192.168.60.0/24 behind m1 cannot be used any more")) << ada_.texts_text();
  // Still offered, it waits for an admin again.
  EXPECT_TRUE(lists_subnet(*m1, "192.168.60.0/24", "waits for an admin")) << subnet_list(*m1);
  EXPECT_TRUE(lists_subnet(*m1, "192.168.50.0/24", "approved")) << subnet_list(*m1);
}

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
  // The window hears of the other device's change at the section's next reload.
  ASSERT_TRUE(ada_.shows_after_reloads("1 machine wait for the password")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click_text("Give it to them"));
  ASSERT_TRUE(ada_.click_text("Password")) << ada_.texts_text();
  ASSERT_TRUE(ada_.type(WINDOW_USER_PASSWORD));
  ASSERT_TRUE(ada_.click("Give")) << ada_.labels_text();
  ASSERT_TRUE(ada_.shows("The password was sealed to 1 machine.")) << ada_.texts_text();
  // Once m1 reports that version, nothing waits for it any more.
  EXPECT_TRUE(ada_.stops_showing_after_reloads("1 machine wait for the password"))
      << m1->agent->log();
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

TEST_F(AccessPagesWindow, TheStarterRuleRemovedEndsAMembersShellsUntilTheEditorAddsTheirRule) {
  Machine* m2 = nullptr;
  Member* phone = nullptr;
  // The network starts with the rule that lets everyone do everything.
  ASSERT_TRUE(admin_app_on_new_network(
      "window-rules", desktop::Page::Access,
      [&](Member& laptop) {
        m2 = serving_machine("window-rules", "m2");
        phone = joined(command({"key", "create", "window-rules"}).value(), "phone");
        return m2 != nullptr && phone != nullptr && sign_first_rules("window-rules", laptop);
      },
      {"--default-policy", "allow-all"}));
  ada_.name_pictures_after("access");
  ASSERT_TRUE(finds(*phone, *m2));
  // The starter rule lets everyone open shells everywhere, once m2 holds the signed rules.
  ASSERT_TRUE(allows(*m2, *phone, 0x7f)) << m2->agent->log();
  base::Result<void> opened = shell_says_ok(*phone, *m2);
  for (int attempt = 0; attempt < 100 && !opened; ++attempt) {
    std::this_thread::sleep_for(100ms);
    opened = shell_says_ok(*phone, *m2);
  }
  ASSERT_TRUE(opened) << opened.error().chain_text() << m2->agent->log();

  ASSERT_TRUE(ada_.shows(desktop::STARTER_RULE_TITLE)) << ada_.texts_text();
  ada_.save_picture("rules");
  ASSERT_TRUE(ada_.click(desktop::REMOVE_RULE)) << ada_.labels_text();
  ASSERT_TRUE(ada_.shows(desktop::REMOVE_RULE_TITLE)) << ada_.texts_text();
  ada_.save_picture("remove-rule");
  ASSERT_TRUE(ada_.click_in_row_of(desktop::REMOVE_RULE_TITLE, desktop::REMOVE_RULE));
  ASSERT_TRUE(ada_.shows(desktop::RULE_REMOVED)) << ada_.texts_text();
  EXPECT_TRUE(ada_.stops_showing(desktop::STARTER_RULE_TITLE)) << ada_.texts_text();
  // Once m2 holds that version, no rule lets the member in any more.
  bool refused = false;
  for (int attempt = 0; attempt < 100 && !refused; ++attempt) {
    refused = !shell_says_ok(*phone, *m2);
    if (!refused) {
      std::this_thread::sleep_for(200ms);
    }
  }
  EXPECT_TRUE(refused) << m2->agent->log();

  ASSERT_TRUE(ada_.click(desktop::kit::ADD_RULE)) << ada_.labels_text();
  ASSERT_TRUE(ada_.shows(desktop::ADD_RULE_TITLE)) << ada_.texts_text();
  ASSERT_TRUE(ada_.click_text("A person")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click_last_text("Members"));
  ASSERT_TRUE(ada_.click_text("Open shells")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click_text(desktop::RULE_MACHINE_MISSING)) << ada_.texts_text();
  ASSERT_TRUE(ada_.click_last_text("m2"));
  ada_.save_picture("rule-editor");
  ASSERT_TRUE(ada_.click(desktop::SAVE_RULE)) << ada_.labels_text();
  ASSERT_TRUE(ada_.shows(desktop::RULE_ADDED)) << ada_.texts_text() << ada_.output();

  // Once m2 holds the new version, the member's shell opens again.
  opened = shell_says_ok(*phone, *m2);
  for (int attempt = 0; attempt < 200 && !opened; ++attempt) {
    std::this_thread::sleep_for(100ms);
    opened = shell_says_ok(*phone, *m2);
  }
  EXPECT_TRUE(opened) << opened.error().chain_text() << m2->agent->log();
}

} // namespace
} // namespace quorvel::control::e2e

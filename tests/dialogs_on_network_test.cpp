// The app's pieces that change the network, against a running `quorvel_control run` with a
// machine serving with `quorveld run`: drawn headless, clicked like a person does, and checked
// in the control plane's own list.

#include "desktop_app_fixture.h"
#include "running_agent_fixture.h"

#include "quorvel/desktop/app/app.h"
#include "quorvel/desktop/dialogs/recovery_code_tasks.h"
#include "quorvel/desktop/dialogs/signed_rules_dialogs.h"
#include "quorvel/desktop/page_parts/machine_removal.h"
#include "quorvel/desktop/page_parts/map_device_actions.h"
#include "quorvel/desktop/page_parts/membership_section.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/rules/client/rules_recovery.h"
#include "quorvel/mesh/rules/client/signed_change.h"
#include "quorvel/mesh/rules/client/signed_rules_on.h"
#include "quorvel/mesh/rules/client/trust_actions.h"
#include "quorvel/mesh/rules/recovery_code.h"

namespace quorvel::control::e2e {
namespace {

// Draws a removal button, a map row, a membership section and a trust upgrade dialog without a
// window, clicks their labels, and then checks the outcome in the device list, the saved
// membership or a second device's rules. The tests share helpers: one clicks a label, one takes a
// removal from the first click to its outcome, and one reads the device list. Each test first
// joins an admin's laptop and stops if that fails, since later steps dereference it. Two tests run
// a whole App beside the piece they draw and pass its queued commands on with handle_app_commands.
class DialogsOnNetwork : public DesktopAppTest<RunningAgentTest> {
protected:
  // Clicks the removal control's `label`, as it is drawn in `ui`.
  void click(desktop::testing::HeadlessUi& ui, const std::function<void()>& frame,
             const std::string& label) {
    // A fatal assertion leaves only this helper, not the test that called it, so a caller that
    // depends on the click has to check its effect, as remove_with_dialog does.
    ASSERT_TRUE(ui.click_text(label, frame)) << label;
  }

  // Removes `id` from `from`'s dialog with both clicks and waits for the outcome (at most 20 s).
  desktop::ActionSlot::Outcome remove_with_dialog(Member& from, const std::string& name,
                                                  const crypto::EndpointId& id) {
    desktop::testing::HeadlessUi ui;
    desktop::MachineRemoval dialog{.name = name, .id = id};
    const desktop::MachineRemover remover = desktop::machine_remover(from.asker());
    // The callback does nothing here; the loop below polls the slot for the outcome instead.
    const desktop::ActionRunner runner{io_.get_executor(), [] {
                                       }};
    const auto frame = [&] {
      desktop::draw_remove_machine_button(dialog, remover, runner);
    };
    click(ui, frame, "Remove machine");
    // The first click only asks for confirmation, so no removal may exist before the second one.
    EXPECT_FALSE(dialog.removal);
    click(ui, frame, "Yes, remove it");
    EXPECT_TRUE(dialog.busy);
    // The loop below dereferences removal. ADD_FAILURE and a return stand in for ASSERT, which
    // cannot be used in a function that returns a value.
    if (!dialog.removal) {
      ADD_FAILURE() << "no removal started";
      return desktop::ActionSlot::Running{};
    }
    // 20 s over 2000 turns is 10 ms a turn, so the limit rests on how long pause() takes.
    for (int attempt = 0; attempt < 2000; ++attempt) {
      const desktop::ActionSlot::Outcome outcome = dialog.removal->slot->outcome();
      if (!std::holds_alternative<desktop::ActionSlot::Running>(outcome)) {
        return outcome;
      }
      pause();
    }
    ADD_FAILURE() << "the removal did not end";
    // Running equals neither the Done nor the Failed that the tests expect, so a removal that
    // hangs cannot pass for a finished one.
    return desktop::ActionSlot::Running{};
  }

  // Whether the control plane lists `id` among the devices, as `asking` sees them.
  std::optional<bool> listed(Member& asking, const crypto::EndpointId& id) {
    auto reply = run(mesh::request_once(asking.node, asking.control, Member::LIMIT,
                                        Request{Request::ListDevices{}}));
    // A failed request gives nullopt rather than false, so it is never taken for a machine that
    // has left the list.
    if (!reply) {
      ADD_FAILURE() << "listing the devices: " << reply.error().chain_text();
      return std::nullopt;
    }
    // The request can succeed and still carry another kind of reply; get_if gives null then, and
    // the reply's description goes into the failure.
    const auto* devices = std::get_if<Reply::Devices>(&reply->value);
    if (devices == nullptr) {
      ADD_FAILURE() << "listing the devices: " << describe(*reply);
      return std::nullopt;
    }
    return std::ranges::any_of(devices->devices,
                               [&](const proto::Device& each) { return each.id == id; });
  }
};

TEST_F(DialogsOnNetwork, AnAdminsConfirmedRemovalTakesARunningMachineOutOfTheList) {
  Member* laptop = joined_network_with_admin_laptop("removal");
  ASSERT_NE(laptop, nullptr);
  Machine* machine = serving_machine("removal", "nas");
  ASSERT_NE(machine, nullptr);
  // Without this check, the false at the end would also hold for a machine that was never listed.
  ASSERT_EQ(listed(*laptop, machine->id), std::optional<bool>(true));

  const desktop::ActionSlot::Outcome outcome = remove_with_dialog(*laptop, "nas", machine->id);
  EXPECT_EQ(outcome, desktop::ActionSlot::Outcome(
                         desktop::ActionSlot::Done{"nas removed from the network"}));
  EXPECT_EQ(listed(*laptop, machine->id), std::optional<bool>(false));
}

TEST_F(DialogsOnNetwork, AMembersDeviceIsRefusedAndTheMachineStays) {
  Member* laptop = joined_network_with_admin_laptop("refusal");
  ASSERT_NE(laptop, nullptr);
  Machine* machine = serving_machine("refusal", "nas");
  ASSERT_NE(machine, nullptr);
  // This key is made without asking for an admin, so the phone joins as a device that may not
  // remove machines.
  const std::optional<std::string> ticket = command({"key", "create", "refusal"});
  ASSERT_TRUE(ticket);
  Member* phone = joined(*ticket, "phone");
  ASSERT_NE(phone, nullptr);

  const desktop::ActionSlot::Outcome outcome = remove_with_dialog(*phone, "nas", machine->id);
  const auto* failed = std::get_if<desktop::ActionSlot::Failed>(&outcome);
  // get_if is null for Done and for Running, so both a removal that went through and one that
  // never ended stop the test here.
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(failed->text.find("only admin devices can do this"), std::string::npos) << failed->text;
  // The laptop asks, not the phone, so the answer does not depend on the device that was refused.
  EXPECT_EQ(listed(*laptop, machine->id), std::optional<bool>(true));
}

TEST_F(DialogsOnNetwork, TheMapRowOfARunningMachineOpensItAndCopiesItsPrivateAddress) {
  Member* laptop = joined_network_with_admin_laptop("map-row");
  ASSERT_NE(laptop, nullptr);
  Machine* machine = serving_machine("map-row", "nas");
  ASSERT_NE(machine, nullptr);
  desktop::testing::HeadlessUi ui({1280, 800});
  std::unique_ptr<desktop::App> app = app_of(*laptop);
  // The machine as this app's session sees it: online, and in the session's peer map.
  std::optional<proto::Device> nas;
  std::optional<proto::Ipv4Address> address;
  ASSERT_TRUE(frames_until(*app, ui, [&] {
    const desktop::SessionState& session = app->state().session;
    for (const proto::Device& each : session.devices) {
      if (each.id == machine->id && each.online) {
        nas = each;
      }
    }
    // Looked up again in each frame, while nas keeps the last online copy that was seen. Both live
    // outside the lambda because the row needs them after the wait.
    address = desktop::device_private_address(app->state(), machine->id);
    return session.phase.is_connected() && nas && address;
  }));

  std::optional<std::string> notice;
  // Dereferences nas and address, so it may be drawn only after the wait above has succeeded.
  const auto row = [&] {
    desktop::draw_map_device_actions(
        {.device = *nas, .state = app->state(), .notice = notice, .admin = true});
  };
  const std::string copy = "Copy " + proto::IpAddress(*address).to_string();
  struct Case {
    std::string label;
    desktop::Page page;
  };
  for (const Case& c :
       {Case{"Terminal", desktop::Page::Terminals}, Case{"Files", desktop::Page::Files}}) {
    SCOPED_TRACE(c.label);
    // Draws the row first, so that find_text has a current frame to search and the click lands
    // where the button is now.
    ui.frame(row);
    const auto button = ui.find_text(c.label);
    ASSERT_TRUE(button) << "access: " << nas->access.value_or("none");
    // Clicks two pixels in from the button's top left corner: a button that starts at (100, 40) is
    // clicked at (102, 42).
    ui.click({button->min.x + 2, button->min.y + 2}, row);
    // The size is 1 in the second round too, which shows that handle_app_commands emptied the
    // queue after the first.
    ASSERT_EQ(app->state().commands.size(), 1u);
    app->handle_app_commands();
    EXPECT_EQ(app->page(), c.page);
  }

  ui.frame(row);
  const auto button = ui.find_text(copy);
  ASSERT_TRUE(button);
  ui.click({button->min.x + 2, button->min.y + 2}, row);
  // Copying is done while the row is drawn and queues no command, unlike the two buttons before
  // it.
  EXPECT_TRUE(app->state().commands.empty());
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), proto::IpAddress(*address).to_string());
  EXPECT_EQ(notice, "Copied " + proto::IpAddress(*address).to_string());
  app.reset();
}

TEST_F(DialogsOnNetwork, LeaveInTheMembershipSectionLeavesTheNetworkAndStayKeepsIt) {
  Member* laptop = joined_network_with_admin_laptop("leaving");
  ASSERT_NE(laptop, nullptr);
  desktop::testing::HeadlessUi ui({1280, 800});
  std::unique_ptr<desktop::App> app = app_of(*laptop);
  // Waits for the name as well as the connection, because the check of the section's sentence
  // dereferences network_name.
  ASSERT_TRUE(frames_until(*app, ui, [&] {
    const desktop::SessionState& session = app->state().session;
    return session.phase.is_connected() && session.network_name;
  }));
  EXPECT_FALSE(app->welcome_shown());

  bool confirming = false;
  // Builds its arguments anew for each frame, so the same lambda shows the network's name now and
  // its absence after leaving.
  const auto section = [&] {
    desktop::draw_membership_section({.network = app->state().session.network_name,
                                      .confirming = confirming,
                                      .commands = app->state().commands});
  };
  ui.frame(section);
  EXPECT_TRUE(ui.find_text("This device is in " + *app->state().session.network_name + "."));
  click(ui, section, "Leave network");
  click(ui, section, "Stay");
  EXPECT_FALSE(confirming);
  EXPECT_TRUE(app->state().commands.empty());
  // Handles the empty queue as the app would, to show that Stay left nothing behind that takes
  // effect later.
  app->handle_app_commands();
  ASSERT_TRUE(frames_until(*app, ui, [&] { return true; }));
  EXPECT_FALSE(app->welcome_shown());
  // The outer result says whether the file could be read, the inner one whether it holds a
  // membership; both must be there.
  const auto kept = mesh::load_control_toml(laptop->state);
  ASSERT_TRUE(kept && *kept) << "still a member";

  click(ui, section, "Leave network");
  click(ui, section, "Leave");
  // Compares the whole queue, so a second command or a leftover one would fail here too.
  EXPECT_EQ(app->state().commands, desktop::AppCommands{desktop::command::LeaveNetwork{}});
  app->handle_app_commands();
  // The welcome page need not appear at once, so frames are drawn until it does.
  EXPECT_TRUE(frames_until(*app, ui, [&] { return app->welcome_shown(); }));
  EXPECT_FALSE(app->state().session.network_name);
  const auto membership = mesh::load_control_toml(laptop->state);
  // Checked apart from the next line, so that a failed read is not taken for a membership that is
  // gone.
  ASSERT_TRUE(membership) << membership.error().chain_text();
  EXPECT_FALSE(*membership) << "the membership is gone";
  ui.frame(section);
  EXPECT_TRUE(ui.find_text("This device is not in a network."));
  app.reset();
}

TEST_F(DialogsOnNetwork, TheTrustUpgradeDialogSignsThePostQuantumHalfOfTheCodeInForceOnly) {
  Member* laptop = joined_network_with_admin_laptop("quantum");
  ASSERT_NE(laptop, nullptr);
  // Ada's desk, a second device of the network's admin, reads the rules as its keeper keeps
  // them.
  auto desk_key = run(mesh::request_once(
      laptop->node, laptop->control, Member::LIMIT,
      Request{Request::CreateJoinKey{proto::DeviceKind::Client, proto::MemberRole::Member, false,
                                     600, "ada@example.com"}}));
  // Both halves are needed: the request must succeed and the reply must be a join key, or std::get
  // below would throw.
  ASSERT_TRUE(desk_key && std::holds_alternative<Reply::JoinKey>(desk_key->value));
  Member* desk = joined(std::get<Reply::JoinKey>(desk_key->value).ticket.value(), "desk");
  ASSERT_NE(desk, nullptr);

  // Signed rules whose recovery code was written without its post-quantum half, as an older
  // app wrote it.
  auto on = run(mesh::turn_on_signed_rules(laptop->asker(), Member::LIMIT, std::nullopt));
  ASSERT_TRUE(on) << on.error().chain_text();
  const std::string code = mesh::make_recovery_code();
  // Keeps both halves derived from the code. The draft below takes only the key, and the end of
  // the test compares the desk's rules with the whole.
  const mesh::DraftRecovery recovery = mesh::recovery_of_code(code).value();
  std::function<base::Result<bool>(mesh::RulesDraft&)> without_half =
      [&](mesh::RulesDraft& draft) -> base::Result<bool> {
    draft.recovery = mesh::DraftRecovery{recovery.key, std::nullopt};
    return true;
  };
  auto written = run(mesh::run_signed_change(laptop->asker(), Member::LIMIT, without_half));
  ASSERT_TRUE(written) << written.error().chain_text();

  // The recovery the desk's keeper finds in the newest rules.
  const auto desk_reads = [&]() -> std::optional<mesh::DraftRecovery> {
    auto rules = run(mesh::sync_rules_with_control(desk->asker(), Member::LIMIT));
    // The order matters: each condition makes the next one's dereference valid, from a failed sync
    // to missing rules to rules without a recovery key.
    if (!rules || *rules == nullptr || !(*rules)->newest().header.recovery) {
      ADD_FAILURE() << "the desk has no rules with a code: "
                    << (rules ? "" : rules.error().chain_text());
      return std::nullopt;
    }
    // The two halves sit in different places, the key in the newest header and the other in the
    // document's pq part. A missing part and a part without a recovery both read as nullopt.
    const auto& pq = (*rules)->document.pq;
    return mesh::DraftRecovery{*(*rules)->newest().header.recovery,
                               pq ? pq->recovery : std::nullopt};
  };
  ASSERT_EQ(desk_reads(), (mesh::DraftRecovery{recovery.key, std::nullopt}));

  desktop::AppState app{.runtime = io_.get_executor(),
                        .repaint = [] {},
                        .node = std::make_shared<desktop::NodeSlot>(laptop->node),
                        .here = desktop::HereCache({"laptop", "linux", "x86_64", ""},
                                                   [] { return desktop::HerePlaces{}; })};
  // The laptop signs the upgrade; the desk only reads, so its view shows what really reached the
  // control plane.
  const desktop::RecoveryCodeAction upgrade = desktop::post_quantum_code_task(laptop->asker());
  desktop::RecoveryCodeDialog dialog;
  desktop::testing::HeadlessUi ui({1000, 700});
  const auto frame = [&] {
    desktop::show_trust_upgrade_dialog(dialog, app, upgrade, [] {});
  };
  const auto outcome = [&] {
    for (int attempt = 0; attempt < 2000 && dialog.task; ++attempt) {
      // The slot is read before the frame is drawn, and the loop's condition looks at dialog.task
      // again afterwards, so a task that the dialog drops while drawing is not dereferenced.
      const desktop::ActionSlot::Outcome now = dialog.task->slot->outcome();
      if (!std::holds_alternative<desktop::ActionSlot::Running>(now)) {
        return now;
      }
      ui.frame(frame);
      pause();
    }
    ADD_FAILURE() << "the task did not end";
    // Written out as an Outcome because the lambda's return type is deduced: a bare Running would
    // differ from the type of the return above and not compile.
    return desktop::ActionSlot::Outcome(desktop::ActionSlot::Running{});
  };
  for (int shown = 0; shown < 3; ++shown) {
    ui.frame(frame);
  }

  // Another code, well formed but not the network's: refused, and the code in force stays.
  dialog.typed = mesh::make_recovery_code();
  click(ui, frame, "Go on");
  ASSERT_TRUE(dialog.task);
  const desktop::ActionSlot::Outcome refused = outcome();
  const auto* failed = std::get_if<desktop::ActionSlot::Failed>(&refused);
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(failed->text.find("this is not the recovery code of this network"), std::string::npos)
      << failed->text;
  EXPECT_EQ(desk_reads(), (mesh::DraftRecovery{recovery.key, std::nullopt}));

  // The code written down, confirmed with Enter in the field: its post-quantum half goes in.
  ui.frame(frame);
  // After a refusal the dialog must offer the button again, so that the right code can be tried
  // without opening it anew.
  ASSERT_TRUE(ui.find_text("Go on"));
  dialog.typed = code;
  dialog.entered = true;
  ui.frame(frame);
  // The frame above must have started a new task; if the refused one were still there, this would
  // read its Failed outcome.
  EXPECT_EQ(outcome(), desktop::ActionSlot::Outcome(desktop::ActionSlot::Done{}));
  EXPECT_EQ(desk_reads(), recovery);
  // Gives the comparison above its meaning: were pq empty in recovery, the rules from before the
  // upgrade would equal it too.
  ASSERT_TRUE(recovery.pq);
}

} // namespace
} // namespace quorvel::control::e2e

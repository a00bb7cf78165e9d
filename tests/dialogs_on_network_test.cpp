// The app's pieces that change the network, against a running `quorvel_control run` with a
// machine serving with `quorveld run`: drawn headless, clicked like a person does, and checked
// in the control plane's own list.

#include "running_agent_fixture.h"

#include "quorvel/desktop/app/app.h"
#include "quorvel/desktop/page_parts/machine_removal.h"
#include "quorvel/desktop/page_parts/map_device_actions.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include <boost/asio/steady_timer.hpp>

namespace quorvel::control::e2e {
namespace {

class DialogsOnNetwork : public RunningAgentTest {
protected:
  // Runs the io_context for about 10 ms.
  void pause() {
    run([]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }());
  }

  // Clicks the removal control's `label`, as it is drawn in `ui`.
  void click(desktop::testing::HeadlessUi& ui, const std::function<void()>& frame,
             const std::string& label) {
    ui.frame(frame);
    const auto text = ui.find_text(label);
    ASSERT_TRUE(text) << label;
    ui.click(ImVec2((text->min.x + text->max.x) / 2, (text->min.y + text->max.y) / 2), frame);
  }

  // Removes `id` from `from`'s dialog with both clicks and waits for the outcome (at most 20 s).
  desktop::ActionSlot::Outcome remove_with_dialog(Member& from, const std::string& name,
                                                  const crypto::EndpointId& id) {
    desktop::testing::HeadlessUi ui;
    desktop::MachineRemoval dialog{.name = name, .id = id};
    const desktop::MachineRemover remover = desktop::machine_remover(from.asker());
    const desktop::ActionRunner runner{io_.get_executor(), [] {
                                       }};
    const auto frame = [&] {
      desktop::draw_remove_machine_button(dialog, remover, runner);
    };
    click(ui, frame, "Remove machine");
    EXPECT_FALSE(dialog.removal);
    click(ui, frame, "Yes, remove it");
    EXPECT_TRUE(dialog.busy);
    if (!dialog.removal) {
      ADD_FAILURE() << "no removal started";
      return desktop::ActionSlot::Running{};
    }
    for (int attempt = 0; attempt < 2000; ++attempt) {
      const desktop::ActionSlot::Outcome outcome = dialog.removal->slot->outcome();
      if (!std::holds_alternative<desktop::ActionSlot::Running>(outcome)) {
        return outcome;
      }
      pause();
    }
    ADD_FAILURE() << "the removal did not end";
    return desktop::ActionSlot::Running{};
  }

  // Draws frames of `app` while the io_context runs, until `holds` does (at most 20 s).
  bool frames_until(desktop::App& app, desktop::testing::HeadlessUi& ui,
                    const std::function<bool()>& holds) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
      app.run_logic();
      ui.frame([&] { app.draw_frame(); });
      if (holds()) {
        return true;
      }
      pause();
    }
    return false;
  }

  // Whether the control plane lists `id` among the devices, as `asking` sees them.
  std::optional<bool> listed(Member& asking, const crypto::EndpointId& id) {
    auto reply = run(mesh::request_once(asking.node, asking.control, Member::LIMIT,
                                        Request{Request::ListDevices{}}));
    if (!reply) {
      ADD_FAILURE() << "listing the devices: " << reply.error().chain_text();
      return std::nullopt;
    }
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
  const std::optional<std::string> ticket = command({"key", "create", "refusal"});
  ASSERT_TRUE(ticket);
  Member* phone = joined(*ticket, "phone");
  ASSERT_NE(phone, nullptr);

  const desktop::ActionSlot::Outcome outcome = remove_with_dialog(*phone, "nas", machine->id);
  const auto* failed = std::get_if<desktop::ActionSlot::Failed>(&outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(failed->text.find("only admin devices can do this"), std::string::npos) << failed->text;
  EXPECT_EQ(listed(*laptop, machine->id), std::optional<bool>(true));
}

TEST_F(DialogsOnNetwork, TheMapRowOfARunningMachineOpensItAndCopiesItsPrivateAddress) {
  Member* laptop = joined_network_with_admin_laptop("map-row");
  ASSERT_NE(laptop, nullptr);
  Machine* machine = serving_machine("map-row", "nas");
  ASSERT_NE(machine, nullptr);
  desktop::testing::HeadlessUi ui({1280, 800});
  std::unique_ptr<desktop::App> app = desktop::App::create(
      desktop::AppLaunch{.folders = {laptop->state, laptop->state},
                         .runtime = io_.get_executor(),
                         .key = laptop->key,
                         .node = std::make_shared<desktop::NodeSlot>(laptop->node),
                         .keeper_files = &Member::keeper_files(),
                         .authorities = {folder_.path() / "authorities", ""},
                         .here_places =
                             [] {
                               return desktop::HerePlaces{};
                             }},
      [] {});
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
    address = desktop::device_private_address(app->state(), machine->id);
    return session.phase.is_connected() && nas && address;
  }));

  std::optional<std::string> notice;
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
    ui.frame(row);
    const auto button = ui.find_text(c.label);
    ASSERT_TRUE(button) << "access: " << nas->access.value_or("none");
    ui.click({button->min.x + 2, button->min.y + 2}, row);
    ASSERT_EQ(app->state().commands.size(), 1u);
    app->handle_app_commands();
    EXPECT_EQ(app->page(), c.page);
  }

  ui.frame(row);
  const auto button = ui.find_text(copy);
  ASSERT_TRUE(button);
  ui.click({button->min.x + 2, button->min.y + 2}, row);
  EXPECT_TRUE(app->state().commands.empty());
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), proto::IpAddress(*address).to_string());
  EXPECT_EQ(notice, "Copied " + proto::IpAddress(*address).to_string());
  app.reset();
}

} // namespace
} // namespace quorvel::control::e2e

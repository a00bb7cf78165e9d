#include "app_test_fixture.h"

#include "quorvel/desktop/testing/test_desktop.h"

#include "quorvel/mesh/network_view/device_access.h"

#include "quorvel/base/testing/scoped_env.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quorvel::desktop::app_on_desktop_test {
namespace {

using namespace std::chrono_literals;

// The App with its tray and its notifications on the test's desktop.
class AppOnDesktopTest : public AppTest {
protected:
  void SetUp() override {
    std::string why;
    desktop_ = testing::test_desktop(why);
    if (desktop_ == nullptr) {
      GTEST_SKIP() << why;
    }
    desktop_loop_ = sys::DesktopLoop::start();
    tray_folder_ = folder_.path() / "tray";
  }

  // A connected member's session with one machine, "nas", that this device may open shells on.
  void publish(bool nas_online) {
    proto::Device self;
    self.id = key_->id();
    self.name = "laptop";
    self.status = proto::DeviceStatus::Active;
    proto::Device nas;
    nas.id = nas_id_;
    nas.name = "nas";
    nas.kind = proto::DeviceKind::Agent;
    nas.online = nas_online;
    nas.access = mesh::device_access_text(
        proto::Permissions{proto::Permissions::bit_of(proto::Permission::Shell)});
    app_->session().context().state->publish_connected(
        "office", {nas}, self, crypto::EndpointId(crypto::EndpointId::Array{7}));
  }

  std::string tray_menu() const { return desktop_->bus.ask_tray_host("menu").value_or(""); }
  std::string tray_picture() const {
    return desktop_->bus.ask_tray_host("property", "IconName").value_or("");
  }
  // Clicks the entry, then runs frames until `done`.
  bool click_until(const std::string& entry, const std::function<bool()>& done) {
    if (!desktop_->bus.ask_tray_host("click", entry)) {
      ADD_FAILURE() << "no entry " << entry << " in\n" << tray_menu();
      return false;
    }
    return testing::wait_until([&] {
      app_->run_logic();
      return done();
    });
  }

  testing::TestDesktop* desktop_ = nullptr;
  const crypto::EndpointId nas_id_ = mesh::parse_endpoint_id(new_id_text()).value();
  // The notifications' picture goes here, not into the account's data folder.
  const base::testing::TempFolder data_;
  const base::testing::ScopedEnv data_home_{"XDG_DATA_HOME", data_.path().c_str()};
};

TEST_F(AppOnDesktopTest, ClicksInTheTrayMenuDoWhatTheirEntriesSay) {
  App& app = start();
  publish(true);
  ASSERT_TRUE(testing::wait_until([&] {
    app.run_logic();
    return app.state().has_tray;
  }));
  ASSERT_TRUE(testing::wait_until([&] {
    return tray_menu().find("  action ● nas\n") != std::string::npos;
  })) << tray_menu();
  EXPECT_EQ(tray_picture(), "quorvel-connected\n");

  hide_window(app.presence());
  EXPECT_TRUE(click_until("Settings", [&] { return app.page() == Page::Settings; }));
  EXPECT_FALSE(app.presence().hidden);

  // The switch is stored, and the menu shows it switched off.
  const std::string keep_running = "Keep running in the tray when the window is closed";
  EXPECT_TRUE(
      click_until(keep_running, [&] { return !app.state().preferences.prefs.keep_running; }));
  EXPECT_TRUE(read_preferences_file(folder_.path(), std::nullopt).prefs.keep_running_chosen);
  EXPECT_FALSE(read_preferences_file(folder_.path(), std::nullopt).prefs.keep_running);
  EXPECT_TRUE(testing::wait_until([&] {
    return tray_menu().find("check [ ] " + keep_running) != std::string::npos;
  })) << tray_menu();

  // A switch set elsewhere (the Settings page) ticks its entry without counting as a click.
  const std::string notify = "Notify me when a machine goes offline or comes back";
  app.state().preferences.prefs.notify = true;
  EXPECT_TRUE(testing::wait_until([&] {
    app.run_logic();
    return tray_menu().find("check [x] " + notify) != std::string::npos;
  })) << tray_menu();
  app.run_logic();
  EXPECT_TRUE(app.state().preferences.prefs.notify);

  // A machine's entry opens a terminal tab titled with its name.
  EXPECT_TRUE(click_until("● nas", [&] { return !app.pages().get<TerminalsPage>().tabs.empty(); }));
  EXPECT_EQ(app.pages().get<TerminalsPage>().tabs[0].panes.at(0).machine_name, "nas");
  EXPECT_EQ(app.page(), Page::Terminals);

  // The dim picture while the session is not connected.
  app.session().context().state->publish_phase(
      SessionPhase{SessionPhase::Reconnecting{"the control plane does not answer"}});
  EXPECT_TRUE(testing::wait_until([&] {
    app.run_logic();
    return tray_picture() == "quorvel-offline\n";
  })) << tray_picture();

  // Nothing would stop: the App quits.
  EXPECT_TRUE(click_until("Quit Quorvel", [&] { return app.presence().quitting; }));
}

TEST_F(AppOnDesktopTest, AMachineOfflineForTenSecondsIsAnnouncedOnceAndItsReturnAfterwards) {
  clock_in_use_ = &clock_;
  App& app = start();
  app.state().preferences.prefs.notify = true;
  const std::size_t before = desktop_->bus.notify_calls().size();
  publish(true);
  app.run_logic();

  // Offline for 9 s and back: nothing.
  publish(false);
  app.run_logic();
  clock_.advance(9s);
  app.run_logic();
  EXPECT_EQ(app.logic_repaint_after(), 1s);
  publish(true);
  app.run_logic();
  EXPECT_EQ(app.logic_repaint_after(), std::nullopt);
  clock_.advance(5s);
  app.run_logic();

  // Offline for exactly 10 s: one notice, and no more while it stays offline. The notices reach
  // the daemon in the order they were made, so this first one shows that the frames before
  // sent none.
  publish(false);
  app.run_logic();
  clock_.advance(10s - 1ms);
  app.run_logic();
  EXPECT_EQ(app.logic_repaint_after(), 1ms);
  clock_.advance(1ms);
  app.run_logic();
  std::vector<std::string> notices;
  const auto notices_reach = [&](std::size_t count) {
    return testing::wait_until([&] {
      notices = desktop_->bus.notify_calls();
      return notices.size() >= count;
    });
  };
  ASSERT_TRUE(notices_reach(before + 1)) << desktop_->bus.notification_log();
  EXPECT_NE(notices[before].find("\"Quorvel\" 0 "), std::string::npos) << notices[before];
  EXPECT_NE(notices[before].find("\"nas went offline\" \"\""), std::string::npos)
      << notices[before];
  clock_.advance(60s);
  app.run_logic();
  EXPECT_EQ(app.logic_repaint_after(), std::nullopt);

  // Back for 10 s: "is back online".
  publish(true);
  app.run_logic();
  clock_.advance(10s);
  app.run_logic();
  ASSERT_TRUE(notices_reach(before + 2)) << desktop_->bus.notification_log();
  ASSERT_EQ(notices.size(), before + 2) << desktop_->bus.notification_log();
  EXPECT_NE(notices[before + 1].find("\"nas is back online\" \"\""), std::string::npos)
      << notices[before + 1];

  // A click on the last notice brings the Machines page; the daemon numbers its notices from 1.
  app.state().commands = {command::ShowPage{Page::Settings}};
  app.handle_app_commands();
  hide_window(app.presence());
  ASSERT_TRUE(desktop_->bus.click_notification(static_cast<int>(notices.size())));
  EXPECT_TRUE(testing::wait_until([&] {
    app.run_logic();
    return app.page() == Page::Machines;
  }));
  EXPECT_FALSE(app.presence().hidden);
}

} // namespace
} // namespace quorvel::desktop::app_on_desktop_test

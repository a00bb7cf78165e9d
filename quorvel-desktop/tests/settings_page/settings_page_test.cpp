/*
 * Checks the two halves of the settings page. Drawing turns clicks into a SettingsAsked, which is
 * tried on a headless UI one frame at a time. Applying turns a SettingsAsked into changed
 * preferences, files, toasts and app commands, which is tried on temporary folders. That value is
 * what links them, so each half is tested without the other.
 */
#include "quorvel/desktop/settings_page/settings_page.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/base/testing/scoped_env.h"
#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::desktop {
namespace {

using testing::HeadlessUi;

ImVec2 centre_of(const testing::DrawnText& text) {
  return {(text.min.x + text.max.x) / 2, (text.min.y + text.max.y) / 2};
}

struct SettingsPageTest : ::testing::Test {
  HeadlessUi ui{{900, 800}};
  Prefs prefs;
  bool start_at_sign_in = false;
  bool has_tray = true;
  SettingsAsked asked;
  // Reads the fixture's fields on each frame, so a test changes prefs or has_tray and draws again
  // to see the effect. It also overwrites asked each time, which is why click keeps a copy between
  // frames.
  std::function<void()> page = [this] {
    asked = draw_settings({prefs, start_at_sign_in, has_tray});
  };

  // Clicks the text and gives what the page was asked on the click's last frame.
  SettingsAsked click(const std::string& text) {
    // Searches what was last drawn, so a frame must come before the first click and after a change
    // to the page.
    const auto drawn = ui.find_text(text);
    EXPECT_TRUE(drawn) << text;
    if (!drawn) {
      return {};
    }
    SettingsAsked seen;
    ui.move_mouse(centre_of(*drawn));
    ui.frame(page);
    ui.press_mouse(true);
    ui.frame(page);
    seen = asked;
    ui.press_mouse(false);
    ui.frame(page);
    // A control may answer on the press or on the release; an empty answer on the release must not
    // wipe out the one from the press.
    if (asked != SettingsAsked{}) {
      seen = asked;
    }
    return seen;
  }
};

TEST_F(SettingsPageTest, ShowsTheCardAsTheTrayAndTheTextSizeAllow) {
  ui.frame(page);
  for (const char* text :
       {"Settings", "This device and how the app behaves", "Quorvel on this computer",
        "Start when I sign in", "Quorvel waits in the tray until you need it.",
        "Keep running in the tray when the window is closed",
        "Notify me when a machine goes offline or comes back", "Text size", "100%", "A\u2212", "A+",
        "Reset to defaults"}) {
    EXPECT_TRUE(ui.find_text(text)) << text;
  }
  // Absent at 100%, this text appears once the size is 125 below.
  EXPECT_FALSE(ui.find_text("Normal size"));
  EXPECT_EQ(ui.find_text("Network")->colour, kit::ACCENT);

  has_tray = false;
  prefs.text_size = 125;
  ui.frame(page);
  EXPECT_FALSE(ui.find_text("Keep running in the tray when the window is closed"));
  EXPECT_TRUE(ui.find_text("Quorvel opens together with your desktop."));
  EXPECT_TRUE(ui.find_text("125%"));
  EXPECT_TRUE(ui.find_text("Normal size"));
}

TEST_F(SettingsPageTest, ClicksAskForWhatTheyName) {
  ui.frame(page);
  SettingsAsked larger;
  // One step up from 100 is 110. The whole struct is compared, so a click that also asked for
  // something else would fail.
  larger.text_size = 110;
  EXPECT_EQ(click("A+"), larger);
  SettingsAsked notify;
  notify.notify = true;
  EXPECT_EQ(click("Notify me when a machine goes offline or comes back"), notify);
  SettingsAsked network;
  network.network_tab = true;
  EXPECT_EQ(click("Network"), network);

  // At the smallest size the smaller button takes no click.
  prefs.text_size = 80;
  ui.frame(page);
  EXPECT_EQ(click("A\u2212"), SettingsAsked{});
}

struct ApplyTest : ::testing::Test {
  base::testing::TempFolder folder;
  base::testing::TempFolder config;
  // Members are built in declaration order: config must exist before its path is used here, and
  // the variable must be set before store is read, which keeps the tests out of the user's own
  // config folder.
  base::testing::ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().c_str()};
  PreferencesStore store =
      read_preferences_file(folder.path(), LaunchInfo{"/usr/bin/quorvel", std::nullopt});
  Toasts toasts;
  AppCommands commands;

  void apply(const SettingsAsked& asked) { apply_settings_asked(store, asked, toasts, commands); }
  // Reads from disk afresh, so a comparison shows what was written and not just what store holds
  // in memory.
  PreferencesStore read_back() const { return read_preferences_file(folder.path(), store.launch); }
};

TEST_F(ApplyTest, SwitchesAndSizesAreWrittenAtOnce) {
  SettingsAsked asked;
  // A true asks for the switch to flip, not to be turned on: keep_running ends up false and notify
  // true. text_size, by contrast, carries the new value itself.
  asked.keep_running = true;
  asked.notify = true;
  asked.text_size = 150;
  asked.start_at_sign_in = true;
  apply(asked);
  EXPECT_FALSE(store.prefs.keep_running);
  EXPECT_TRUE(store.prefs.keep_running_chosen);
  EXPECT_TRUE(store.prefs.notify);
  EXPECT_EQ(store.prefs.text_size, 150);
  EXPECT_TRUE(store.start_at_sign_in);
  EXPECT_EQ(read_back().prefs, store.prefs);
  EXPECT_TRUE(read_back().start_at_sign_in);
  EXPECT_TRUE(toasts.shown().empty());

  SettingsAsked reset;
  reset.reset = true;
  // Shows what a reset spares: the text size returns to 100 while this value stays.
  store.prefs.private_network = std::string(64, 'a');
  apply(reset);
  EXPECT_EQ(store.prefs.text_size, 100);
  EXPECT_EQ(store.prefs.private_network, std::string(64, 'a'));
  EXPECT_FALSE(store.start_at_sign_in);
  ASSERT_EQ(toasts.shown().size(), 1u);
  EXPECT_EQ(toasts.shown()[0].text, "Settings are back to their defaults");
  EXPECT_EQ(toasts.shown()[0].colour, kit::GREEN);

  SettingsAsked network;
  network.network_tab = true;
  apply(network);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0], AppCommand(command::ShowNetworkTab{NetworkTab::ThisComputer}));
}

TEST_F(ApplyTest, AFailedWriteKeepsTheChangeAndShowsOneRedToast) {
  const std::filesystem::path blocked = folder.path() / "blocked";
  // An ordinary file stands where the store expects its folder, so writing beneath it fails.
  std::ofstream(blocked) << "x";
  store.folder = blocked;
  store.launch.reset();
  SettingsAsked asked;
  asked.notify = true;
  asked.text_size = 125;
  asked.start_at_sign_in = true;
  apply(asked);
  EXPECT_TRUE(store.prefs.notify);
  EXPECT_EQ(store.prefs.text_size, 125);
  // Several changes were asked for, with an unusable folder and no launch info, yet they share one
  // toast, and the changed prefs stay in memory.
  ASSERT_EQ(toasts.shown().size(), 1u);
  EXPECT_TRUE(toasts.shown()[0].text.starts_with("Could not save your settings: writing "))
      << toasts.shown()[0].text;
  EXPECT_EQ(toasts.shown()[0].colour, kit::RED);
}

} // namespace
} // namespace quorvel::desktop

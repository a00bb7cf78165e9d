/*
 * Checks the tray icon from its picture files to the running object. Pictures written to a folder
 * must decode to what the renderer gives, and menu items must become system entries that carry
 * their actions' ids. The last test starts a desktop loop without a session bus and waits for the
 * wake callback before asking whether there is a tray.
 */
#include "quorvel/desktop/tray/tray_icon.h"

#include "quorvel/desktop/tray/png_picture.h"
#include "quorvel/desktop/tray/tray_icon_picture.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/testing/scoped_env.h"
#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace quorvel::desktop {
namespace {

TEST(TrayIcon, ThePicturesAreWrittenAsTheyAreRendered) {
  base::testing::TempFolder folder;
  // The quorvel folder does not exist yet, so writing has to create it.
  ASSERT_TRUE(write_tray_pictures(folder.path() / "quorvel"));
  for (const auto& [name, style] : {std::pair{"quorvel-connected.png", CONNECTED_TRAY_ICON},
                                    std::pair{"quorvel-offline.png", OFFLINE_TRAY_ICON}}) {
    const base::Result<RgbaPicture> picture =
        decode_png(sys::read_file(folder.path() / "quorvel" / name).value());
    ASSERT_TRUE(picture) << name;
    EXPECT_EQ(picture->pixels, render_tray_icon_picture(TRAY_ICON_PIXELS, style)) << name;
    EXPECT_EQ(picture->width, 32);
  }
}

TEST(TrayIcon, EntriesCarryTheIdsOfTheirActions) {
  const std::vector<TrayMenuItem> items{
      {tray_item::Label{"Home: connected"}},
      {tray_item::Submenu{"Machines",
                          {{tray_item::Action{tray_action::ShowAllMachines{}, "All"}}}}},
      {tray_item::Separator{}},
      {tray_item::Check{tray_action::Notify{}, true, "Notify me"}},
  };
  const std::vector<sys::TrayEntry> entries = tray_entries(items);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].kind, sys::TrayEntry::Kind::Label);
  EXPECT_EQ(entries[0].text, "Home: connected");
  EXPECT_EQ(entries[1].kind, sys::TrayEntry::Kind::Submenu);
  ASSERT_EQ(entries[1].items.size(), 1u);
  EXPECT_EQ(entries[1].items[0].id, "machines");
  EXPECT_EQ(entries[2].kind, sys::TrayEntry::Kind::Separator);
  EXPECT_EQ(entries[3].id, "notify");
  EXPECT_TRUE(entries[3].checked);
}

TEST(TrayIcon, WithoutATrayHostTheAppHasNoTray) {
  // Both variables are unset for this test, as a session bus can be found through either of them.
  base::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  base::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  base::testing::TempFolder folder;
  // Declared before icon, so it is destroyed after it; set_value() throws on a second call, so the
  // callback may run only once here.
  std::promise<void> woken;
  auto icon = TrayIcon::create(
      sys::DesktopLoop::start(), folder.path(), build_tray_menu({}), [](TrayAction) {},
      [&] { woken.set_value(); });
  ASSERT_TRUE(icon);
  ASSERT_EQ(woken.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE((*icon)->has_tray());
  EXPECT_EQ((*icon)->failure(), "no tray on this desktop");
}

} // namespace
} // namespace quorvel::desktop

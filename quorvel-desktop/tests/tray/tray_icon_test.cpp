#include "quorvel/desktop/tray/tray_icon.h"

#include "quorvel/desktop/tray/tray_icon_picture.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/testing/scoped_env.h"
#include "quorvel/base/testing/temp_folder.h"

#include <spng.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace quorvel::desktop {
namespace {

std::vector<std::uint8_t> decoded(const std::filesystem::path& path, std::uint32_t& width) {
  const base::Bytes png = sys::read_file(path).value();
  spng_ctx* context = spng_ctx_new(0);
  spng_set_png_buffer(context, png.data(), png.size());
  spng_ihdr header{};
  spng_get_ihdr(context, &header);
  width = header.width;
  std::size_t size = 0;
  spng_decoded_image_size(context, SPNG_FMT_RGBA8, &size);
  std::vector<std::uint8_t> pixels(size);
  EXPECT_EQ(spng_decode_image(context, pixels.data(), size, SPNG_FMT_RGBA8, 0), 0);
  spng_ctx_free(context);
  return pixels;
}

TEST(TrayIcon, ThePicturesAreWrittenAsTheyAreRendered) {
  base::testing::TempFolder folder;
  ASSERT_TRUE(write_tray_pictures(folder.path() / "quorvel"));
  for (const auto& [name, style] : {std::pair{"quorvel-connected.png", CONNECTED_TRAY_ICON},
                                    std::pair{"quorvel-offline.png", OFFLINE_TRAY_ICON}}) {
    std::uint32_t width = 0;
    EXPECT_EQ(decoded(folder.path() / "quorvel" / name, width),
              render_tray_icon_picture(TRAY_ICON_PIXELS, style))
        << name;
    EXPECT_EQ(width, 32u);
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
  base::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  base::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  base::testing::TempFolder folder;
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

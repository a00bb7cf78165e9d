#pragma once
// The app's tray icon on the desktop: the menu of `build_tray_menu` handed to the desktop's
// status notifier, the two pictures written once as PNG files into the app's runtime folder,
// the tooltip as the item's title, and a chosen entry read back into its action.
//
//     window thread   TrayIcon::create(...)   later frames: update(menu), has_tray()
//     desktop loop    a choice -> parse_tray_item_id -> on_action (the App's channel)

#include "quorvel/desktop/tray/tray_action.h"
#include "quorvel/desktop/tray/tray_menu.h"

#include "quorvel/sys/desktop_loop.h"
#include "quorvel/sys/tray_indicator.h"

#include "quorvel/base/error.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view CONNECTED_TRAY_PICTURE = "quorvel-connected";
inline constexpr std::string_view OFFLINE_TRAY_PICTURE = "quorvel-offline";

// The menu as the desktop's entries, each action and check entry with its id text.
std::vector<sys::TrayEntry> tray_entries(const std::vector<TrayMenuItem>& items);

// Writes the connected and the offline picture (32 pixels) into `folder`, creating it.
base::Result<void> write_tray_pictures(const std::filesystem::path& folder);

class TrayIcon {
public:
  // Writes the pictures into `folder` and starts the item. `on_action` gets every chosen entry
  // that reads as an action, on the desktop loop's thread; `wake` asks the window for a frame
  // once the item is shown or failed.
  static base::Result<std::unique_ptr<TrayIcon>>
  create(std::shared_ptr<sys::DesktopLoop> loop, std::filesystem::path folder, const TrayMenu& menu,
         std::function<void(TrayAction)> on_action, std::function<void()> wake);

  // Hands on a menu that differs from the last one: in place when it has the same shape.
  void update(const TrayMenu& menu);
  // Shown on the desktop; false while starting and after a failure.
  bool has_tray() const;
  // "no tray on this desktop" and the like, once failed.
  std::optional<std::string> failure() const;

private:
  TrayIcon(std::filesystem::path folder, std::shared_ptr<sys::TrayIndicator> indicator,
           TrayMenu shown);
  std::filesystem::path folder_;
  std::shared_ptr<sys::TrayIndicator> indicator_;
  TrayMenu shown_;
};

} // namespace quorvel::desktop

#pragma once
// The tray icon: a status notifier item with its menu, made, changed and let go on the desktop
// loop. Its pictures are icon files named within a folder of the caller; its title stands in for
// a tooltip. A chosen entry reports its id text to `on_choice`, on the desktop loop's thread.
//
// The desktop shows such items only when a host has registered with the session bus's
// `org.kde.StatusNotifierWatcher`; without one the indicator fails with `NO_TRAY` and makes
// nothing.

#include "quorvel/sys/desktop_loop.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sys {

inline constexpr std::string_view NO_TRAY = "no tray on this desktop";

struct TrayEntry {
  enum class Kind { Label, Action, Check, Submenu, Separator };
  Kind kind = Kind::Label;
  // Shown as written: no mnemonics.
  std::string text;
  // What a choice of an action or check entry reports.
  std::string id;
  bool checked = false;
  std::vector<TrayEntry> items;
};

struct TrayLook {
  // The folder that holds the pictures, and the picture's file name without ".png".
  std::filesystem::path icon_folder;
  std::string icon_name;
  std::string title;
};

class TrayIndicator {
public:
  enum class Status { Starting, Shown, Failed };

  // Starts making the item on `loop`; `on_status` is called (on the loop's thread) once it is
  // shown or has failed.
  static std::shared_ptr<TrayIndicator> start(std::shared_ptr<DesktopLoop> loop,
                                              std::vector<TrayEntry> entries, TrayLook look,
                                              std::function<void(std::string id)> on_choice,
                                              std::function<void()> on_status);
  // Lets go of the item on the loop.
  ~TrayIndicator();
  TrayIndicator(const TrayIndicator&) = delete;
  TrayIndicator& operator=(const TrayIndicator&) = delete;

  // With `same_shape` the entries' texts and check marks change in place, else a new menu
  // replaces the old one. Nothing once the item failed.
  void update(std::vector<TrayEntry> entries, TrayLook look, bool same_shape);

  Status status() const;
  // Why it failed; empty otherwise.
  std::string failure() const;

  struct Native;

private:
  TrayIndicator(std::shared_ptr<DesktopLoop> loop, std::shared_ptr<Native> native);
  std::shared_ptr<DesktopLoop> loop_;
  std::shared_ptr<Native> native_;
};

} // namespace quorvel::sys

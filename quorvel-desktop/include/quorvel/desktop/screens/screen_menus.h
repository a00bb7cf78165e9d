#pragma once
// The two menus of the remote screen's tools bar: the keys this computer keeps to itself (sent
// as their messages, by the machine's system), and the machine's monitors. They send nothing:
// what is chosen goes on the page's action list.

#include "quorvel/desktop/screens/input/screen_input_translation.h"
#include "quorvel/desktop/screens/screens_page.h"

#include "quorvel/proto/screen_messages.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr float SPECIAL_KEYS_MENU_WIDTH = 220;
inline constexpr float MONITOR_MENU_WIDTH = 260;

struct SpecialKeyEntry {
  std::string label;
  ScreenInputs inputs;
  friend bool operator==(const SpecialKeyEntry&, const SpecialKeyEntry&) = default;
};

// The entries for a machine whose system is `os` ("macos", "windows", anything else).
std::vector<SpecialKeyEntry> special_key_entries(std::string_view os);

// "Screen 1: 1920 × 1080, main".
std::string monitor_entry_label(std::size_t index, const proto::MonitorInfo& monitor);

// Inside an open popup: the entries; a chosen one appends its `Send`.
void show_special_keys_menu(std::string_view os, ScreenActions& actions);
// Inside an open popup: one entry a monitor, the shown one in the accent colour; a chosen one
// appends `ChooseMonitor`.
void show_monitor_menu(std::span<const proto::MonitorInfo> monitors,
                       std::optional<std::uint32_t> current, ScreenActions& actions);

} // namespace quorvel::desktop

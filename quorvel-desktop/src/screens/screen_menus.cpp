#include "quorvel/desktop/screens/screen_menus.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/palette.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <utility>

namespace quorvel::desktop {

namespace {

using proto::ScreenInput;
using Modifiers = proto::ScreenInput::Modifiers;

// Held `modifiers`, the key pressed and let go, then every modifier lifted.
ScreenInputs key_combination(Modifiers modifiers, proto::Key key) {
  return {ScreenInput{modifiers}, ScreenInput{ScreenInput::Key{key, true}},
          ScreenInput{ScreenInput::Key{key, false}}, ScreenInput{Modifiers{}}};
}

// A menu entry is chosen by its click, or by letting the button go over it (a press on the bar's
// button, dragged down onto the entry).
bool menu_entry_chosen(kit::IconKind icon, std::string_view label, kit::Colour colour) {
  const kit::Response response = kit::add_menu_item(icon, label, colour);
  if (response.clicked) {
    return true;
  }
  if (response.hovered && ImGui::IsMouseReleased(ImGuiMouseButton_Left)) {
    ImGui::CloseCurrentPopup();
    return true;
  }
  return false;
}

// The menu's popup was given its least width when it opened.
void space_entries() {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2));
}

} // namespace

std::vector<SpecialKeyEntry> special_key_entries(std::string_view os) {
  using proto::Key;
  if (os == "macos") {
    return {
        {"Spotlight (Cmd+Space)", key_combination(Modifiers{.win = true}, Key{Key::Space{}})},
        {"Switch app (Cmd+Tab)", key_combination(Modifiers{.win = true}, Key{Key::Tab{}})},
        {"Close window (Cmd+W)", key_combination(Modifiers{.win = true}, Key{Key::Char{U'w'}})},
        {"Force quit (Cmd+Option+Esc)",
         key_combination(Modifiers{.alt = true, .win = true}, Key{Key::Escape{}})},
    };
  }
  return {
      {"Ctrl+Alt+Del", {ScreenInput{ScreenInput::CtrlAltDel{}}}},
      {os == "windows" ? "Windows key" : "Super key",
       key_combination(Modifiers{}, Key{Key::Windows{}})},
      {"Switch window (Alt+Tab)", key_combination(Modifiers{.alt = true}, Key{Key::Tab{}})},
      {"Close window (Alt+F4)", key_combination(Modifiers{.alt = true}, Key{Key::F{4}})},
  };
}

std::string monitor_entry_label(std::size_t index, const proto::MonitorInfo& monitor) {
  return fmt::format("Screen {}: {} \u00d7 {}{}", index + 1, monitor.width, monitor.height,
                     monitor.primary ? ", main" : "");
}

void show_special_keys_menu(std::string_view os, ScreenActions& actions) {
  space_entries();
  for (SpecialKeyEntry& entry : special_key_entries(os)) {
    if (menu_entry_chosen(kit::IconKind::Keyboard, entry.label, kit::TEXT)) {
      actions.push_back(ScreenAction{ScreenAction::Send{std::move(entry.inputs)}});
    }
  }
  ImGui::PopStyleVar();
}

void show_monitor_menu(std::span<const proto::MonitorInfo> monitors,
                       std::optional<std::uint32_t> current, ScreenActions& actions) {
  space_entries();
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const bool shown = current && *current == i;
    ImGui::PushID(static_cast<int>(i));
    if (menu_entry_chosen(kit::IconKind::Screen, monitor_entry_label(i, monitors[i]),
                          shown ? kit::ACCENT : kit::TEXT)) {
      actions.push_back(ScreenAction{ScreenAction::ChooseMonitor{static_cast<std::uint32_t>(i)}});
    }
    ImGui::PopID();
  }
  ImGui::PopStyleVar();
}

} // namespace quorvel::desktop

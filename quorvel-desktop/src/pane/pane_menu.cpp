/*
 * Adds one pane's menu entries to the current ImGui menu and reports what was picked. Pane actions
 * are appended to the caller's list, paste and find come back as flags for the caller to carry
 * out, and copying is completed here through ImGui's clipboard.
 */
#include "quorvel/desktop/pane/pane_menu.h"

#include "quorvel/desktop/kit/buttons.h"

#include <imgui.h>

#include <string>

namespace quorvel::desktop {

PaneMenuAsked add_pane_menu_entries(std::optional<std::string_view> selected_text,
                                    bool several_panes, bool zoomed,
                                    std::vector<PaneAction>& actions) {
  PaneMenuAsked asked;
  // The second test guards the dereference below, whatever the helper returns for a disabled
  // entry.
  if (kit::menu_entry_with_shortcut(selected_text.has_value(), "Copy", "Ctrl+Shift+C") &&
      selected_text.has_value()) {
    // The copy supplies the terminating null that a string_view does not promise.
    ImGui::SetClipboardText(std::string(*selected_text).c_str());
  }
  if (kit::menu_entry_with_shortcut(true, "Paste", "Ctrl+Shift+V")) {
    actions.push_back(PaneAction::Focus);
    asked.paste = true;
  }
  asked.find = kit::menu_entry_with_shortcut(true, "Find\u2026", "Ctrl+Shift+F");
  ImGui::Separator();
  if (kit::menu_entry_with_shortcut(true, "Split right", "Ctrl+Shift+D")) {
    actions.push_back(PaneAction::SplitRight);
  }
  if (kit::menu_entry_with_shortcut(true, "Split down", "Ctrl+Shift+E")) {
    actions.push_back(PaneAction::SplitDown);
  }
  // With a single pane the short circuit leaves the entry out altogether instead of greying it.
  if (several_panes && kit::menu_entry_with_shortcut(
                           true, zoomed ? "Show all panes" : "Fill the tab", "Ctrl+Shift+Enter")) {
    actions.push_back(PaneAction::ToggleFill);
  }
  ImGui::Separator();
  if (kit::menu_entry_with_shortcut(true, "Close and stop the shell", "Ctrl+Shift+W")) {
    actions.push_back(PaneAction::CloseAndStop);
  }
  return asked;
}

} // namespace quorvel::desktop

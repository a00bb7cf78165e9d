#include "quorvel/desktop/terminals/terminal_keys.h"

#include "quorvel/desktop/app_state/app_state.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/keyboard_events.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/term/shell_bytes.h"
#include "quorvel/desktop/terminals/machine_chooser.h"
#include "quorvel/desktop/terminals/terminal_tabs.h"
#include "quorvel/desktop/terminals/terminals_page.h"

#include "quorvel/base/overloaded.h"

#include <algorithm>
#include <string>
#include <variant>

namespace quorvel::desktop {

namespace {

TerminalTab* current_terminal_tab(TerminalsPage& page) {
  return page.active < page.tabs.size() ? &page.tabs[page.active] : nullptr;
}

bool shell_is_over(const ShellStatus& status) {
  return std::holds_alternative<shell_status::Ended>(status) ||
         std::holds_alternative<shell_status::Failed>(status) ||
         std::holds_alternative<shell_status::Gone>(status);
}

bool is_plain_enter_press(const InputEvent& event) {
  const auto* key = std::get_if<input_event::Key>(&event);
  return key != nullptr && key->pressed && key->key == TerminalKey::Enter &&
         key->modifiers == KeyModifiers{};
}

bool has_usable_selection(const PaneViewState& view) {
  return view.selection && !view.dragging && !view.selection_text.empty();
}

void clear_selection(PaneViewState& view) {
  view.selection.reset();
  view.selection_text.clear();
}

} // namespace

void take_terminal_shortcuts(std::vector<InputEvent>& events, bool several_panes,
                             bool alternate_screen, std::vector<TerminalsAction>& actions) {
  std::erase_if(events, [&](const InputEvent& event) {
    const auto* key = std::get_if<input_event::Key>(&event);
    if (key == nullptr || !key->pressed) {
      return false;
    }
    std::optional<TerminalsAction> action =
        terminal_key_action(key->key, key->modifiers, several_panes, alternate_screen);
    if (!action) {
      return false;
    }
    actions.push_back(*action);
    return true;
  });
}

std::vector<TerminalsAction> gather_terminal_shortcuts(TerminalsPage& page) {
  std::vector<TerminalsAction> actions;
  TerminalTab* tab = current_terminal_tab(page);
  if (kit::modal_dialog_open() || tab == nullptr) {
    return actions;
  }
  const bool several_panes = tab->panes.size() >= 2;
  bool alternate_screen = false;
  if (TerminalPane* pane = current_pane(*tab)) {
    alternate_screen = pane->terminal.handle().shared->with_screen(
        [](const TerminalScreen& screen) { return screen.modes().alternate_screen; });
  }
  take_terminal_shortcuts(kit::kit_context().frame_input(), several_panes, alternate_screen,
                          actions);
  return actions;
}

std::optional<PaneAction> deliver_terminal_typing(TerminalsPage& page, ImGuiID pane_widget) {
  TerminalTab* tab = current_terminal_tab(page);
  TerminalPane* current = tab != nullptr ? current_pane(*tab) : nullptr;
  if (current == nullptr || kit::keyboard_focus() != pane_widget) {
    return std::nullopt;
  }
  kit::lock_keyboard_to(pane_widget);
  const std::vector<InputEvent> events = kit::kit_context().frame_input();
  const bool has_selection = has_usable_selection(current->view);

  std::optional<PaneAction> asked;
  if (shell_is_over(read_shell_status(*current)) &&
      std::any_of(events.begin(), events.end(), is_plain_enter_press)) {
    asked = PaneAction::NewShell;
  }
  if (input_events_to_bytes(events, has_selection, false, false).copy_requested && has_selection) {
    ImGui::SetClipboardText(current->view.selection_text.c_str());
    clear_selection(current->view);
  }
  for (TerminalPane& target : tab->panes) {
    if ((!tab->broadcast && target.id != current->id) ||
        !std::holds_alternative<shell_status::Running>(read_shell_status(target))) {
      continue;
    }
    std::string bytes = target.terminal.handle().shared->with_screen([&](TerminalScreen& screen) {
      const TerminalModes& modes = screen.modes();
      std::string made = input_events_to_bytes(events, has_selection, modes.bracketed_paste,
                                               modes.application_cursor)
                             .bytes;
      if (!made.empty()) {
        // Typing brings the view back to the live screen.
        screen.set_scrollback_offset(0);
      }
      return made;
    });
    if (!bytes.empty()) {
      clear_selection(target.view);
      send_to_shell(target, std::move(bytes));
    }
  }
  kit::remove_keyboard_events();
  return asked;
}

void hand_back_terminal_focus(TerminalsPage& page, ImGuiID pane_widget) {
  TerminalTab* tab = current_terminal_tab(page);
  if (tab == nullptr || current_pane(*tab) == nullptr) {
    return;
  }
  const ImGuiID focus = kit::keyboard_focus();
  const bool popup_open = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
  if (popup_open || page.rename || kit::modal_dialog_open()) {
    page.focus_frames = 0;
    return;
  }
  if (focus == pane_widget) {
    page.focus_frames = 0;
    return;
  }
  if (focus != 0 && page.focus_frames == 0) {
    return;
  }
  if (page.focus_frames > 0) {
    --page.focus_frames;
  }
  kit::give_keyboard_focus(pane_widget);
  kit::kit_context().requests().repaint_now = true;
}

TerminalsActionsLeft carry_out_terminals_actions(TerminalsPage& page, AppState& state,
                                                 const CellMetrics& cell,
                                                 const std::vector<PaneRect>& layout,
                                                 std::span<const TerminalsAction> actions,
                                                 TerminalFontWriter& font_writer) {
  TerminalsActionsLeft left;
  for (const TerminalsAction& action : actions) {
    TerminalTab* tab = current_terminal_tab(page);
    if (tab == nullptr) {
      break;
    }
    const std::uint64_t current = tab->current;
    std::visit(
        base::Overloaded{
            [&](const terminals_action::OpenTerminal&) {
              const std::vector<proto::Device> machines = shell_machines(state.session, "");
              const TerminalPane* pane = current_pane(*tab);
              auto found = std::find_if(machines.begin(), machines.end(), [&](const auto& device) {
                return pane != nullptr && crypto::EndpointId(device.id) == pane->endpoint;
              });
              page.chooser.filter.clear();
              page.chooser.selected =
                  found != machines.end() ? static_cast<std::size_t>(found - machines.begin()) : 0;
              page.chooser.focus = true;
              left.open_terminal_popup = true;
            },
            [&](const terminals_action::ClosePane&) { close_pane(page, current); },
            [&](const terminals_action::SplitPane& split) {
              split_current_pane(page, state, cell, split.direction, std::nullopt);
            },
            [&](const terminals_action::ToggleFill&) {
              handle_pane_action(page, state, cell, current, PaneAction::ToggleFill);
            },
            [&](const terminals_action::FindInOutput& find) {
              left.for_current_pane.emplace_back(find);
            },
            [&](const terminals_action::Paste&) { kit::kit_context().request_paste(); },
            [&](const terminals_action::NextTab&) { next_tab(page); },
            [&](const terminals_action::PreviousTab&) { previous_tab(page); },
            [&](const terminals_action::FocusPane& focus) {
              focus_pane(page, layout, focus.direction);
            },
            [&](const terminals_action::FontSize& size) {
              page.font_size = stepped_terminal_font_size(page.font_size, size.step);
              // Written on every step, the same size again too.
              font_writer.write(state.runtime, state.folders.settings, page.font_size);
            },
            [&](const terminals_action::ScrollOutput& scroll) {
              left.for_current_pane.emplace_back(scroll);
            },
        },
        action);
    kit::kit_context().requests().repaint_now = true;
  }
  return left;
}

} // namespace quorvel::desktop

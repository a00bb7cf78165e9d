#pragma once
// The Terminals page's keyboard in its frame, in this order:
//
//     gather_terminal_shortcuts   before the header: the page's own keys out of the input
//     (the header, the tab strip and the panes are drawn)
//     deliver_terminal_typing     the rest of the typing to the current pane, or to every
//                                 running pane of a broadcasting tab
//     hand_back_terminal_focus    the keyboard back to the current pane while focus_frames last
//     (the panes' actions)
//     carry_out_terminals_actions the gathered shortcuts
//
// `pane_widget` is the ImGui id of the current pane's widget ("quorvel-pane" with its id);
// the delivery and the hand-back run inside the window the panes were drawn in. Window thread
// only.

#include "quorvel/desktop/input/input_event.h"
#include "quorvel/desktop/pane/cell_painter.h"
#include "quorvel/desktop/pane/pane_action.h"
#include "quorvel/desktop/terminals/pane_tree.h"
#include "quorvel/desktop/terminals/terminal_font.h"
#include "quorvel/desktop/terminals/terminal_shortcuts.h"

#include <imgui.h>

#include <optional>
#include <span>
#include <vector>

namespace quorvel::desktop {

struct AppState;
struct TerminalsPage;

// Takes the shortcut key presses (auto-repeated ones too) out of `events` and appends their
// actions in order; every other event stays where it was.
void take_terminal_shortcuts(std::vector<InputEvent>& events, bool several_panes,
                             bool alternate_screen, std::vector<TerminalsAction>& actions);

// The frame's shortcuts, taken out of the frame's input: none while a modal dialog is open or
// without a current tab.
std::vector<TerminalsAction> gather_terminal_shortcuts(TerminalsPage& page);

// When the current pane's widget holds the keyboard: locks the keyboard to it, copies its
// selection when asked, sends the frame's typing to the current pane (every running pane of a
// broadcasting tab, each with its own modes) and takes the keyboard's events out of the frame.
// Returns `NewShell` when Enter was pressed on a current pane whose shell is over; the page
// carries it out with the panes' actions.
std::optional<PaneAction> deliver_terminal_typing(TerminalsPage& page, ImGuiID pane_widget);

// Counts `focus_frames` down, giving the keyboard back to the current pane while they last (and
// whenever no widget holds it); none while a popup, a modal dialog or a tab's rename is open.
void hand_back_terminal_focus(TerminalsPage& page, ImGuiID pane_widget);

// What the page must still do of the actions after `carry_out_terminals_actions`.
struct TerminalsActionsLeft {
  // Open the popup "open-terminal" with the chooser as it was set.
  bool open_terminal_popup = false;
  // FindInOutput and ScrollOutput, in order, for the current pane's find bar and view.
  std::vector<TerminalsAction> for_current_pane;
};

// Carries out the gathered actions in order, each while there is a current tab, each asking
// for a repaint. `layout` is this frame's layout of the current tab (for moving between panes),
// `cell` the cells at the page's font size (for splitting).
TerminalsActionsLeft carry_out_terminals_actions(TerminalsPage& page, AppState& state,
                                                 const CellMetrics& cell,
                                                 const std::vector<PaneRect>& layout,
                                                 std::span<const TerminalsAction> actions,
                                                 TerminalFontWriter& font_writer);

} // namespace quorvel::desktop

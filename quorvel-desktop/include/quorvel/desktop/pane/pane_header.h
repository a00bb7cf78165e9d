#pragma once
// The strip at the top of a pane in a tab of two or more panes: a status dot, the machine's
// name with how the pane stands, and small buttons that close the pane or let it fill the tab.

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/pane/pane_action.h"
#include "quorvel/desktop/pane/pane_record.h"
#include "quorvel/desktop/pane/terminal_pane.h"
#include "quorvel/desktop/term/terminal_shared.h"

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view NOT_RECEIVING = " (not receiving)";
inline constexpr std::string_view OTHER_PANES_HIDDEN = " (other panes hidden)";
inline constexpr std::string_view HEADER_CLOSE_TOOLTIP = "Close and stop the shell";
inline constexpr std::string_view HEADER_FILL_TOOLTIP = "Fill the tab";
inline constexpr std::string_view HEADER_SHOW_ALL_TOOLTIP = "Show all panes";

// Amber while starting or reconnecting, green while running, grey once ended, red when the
// shell failed or is gone.
kit::Colour pane_status_colour(const ShellStatus& status);

// The machine's name, " as " and the account when there is one, then what keeps the pane from
// being an ordinary one: not receiving broadcast typing, or filling the tab.
std::string pane_header_title(const TerminalPane& pane, const PaneView& view,
                              const ShellStatus& status);

// The header along the top of `view.rect` when `view.show_header`; a click asks for `Focus`, a
// double click and the fill button for `ToggleFill`, the close button for `CloseAndStop`. The
// buttons show on the current pane, on one that fills the tab, and under the pointer.
void show_pane_header(const TerminalPane& pane, const PaneView& view, const ShellStatus& status,
                      std::vector<PaneAction>& actions);

} // namespace quorvel::desktop

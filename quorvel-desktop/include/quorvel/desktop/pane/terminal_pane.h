#pragma once
// The output pane: one pane of a terminal tab drawn from its terminal's screen, with what the
// person asks of it by pointer appended as pane actions. Typing is the page's.

#include "quorvel/desktop/pane/cell_painter.h"
#include "quorvel/desktop/pane/pane_action.h"
#include "quorvel/desktop/pane/pane_area.h"
#include "quorvel/desktop/pane/pane_record.h"

#include <vector>

namespace quorvel::desktop {

// What the Terminals page gives a pane for one frame.
struct PaneView {
  PaneArea rect;
  CellMetrics metrics;
  // The tab has two or more panes.
  bool show_header = false;
  // The tab's current pane.
  bool active = false;
  // Typing reaches this pane: it is current (or its tab broadcasts) and the current pane holds
  // the keyboard while the window has the focus.
  bool typing_here = false;
  bool broadcast = false;
  bool zoomed = false;
};

inline constexpr const char* PANE_WIDGET_ID = "quorvel-pane";

// Draws the pane into the current ImGui window and appends what was asked of it.
void show_terminal_pane(TerminalPane& pane, const PaneView& view, std::vector<PaneAction>& actions);

} // namespace quorvel::desktop

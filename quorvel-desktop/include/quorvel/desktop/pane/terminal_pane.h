#pragma once
// The output pane: one pane of a terminal tab drawn from its terminal's screen, with what the
// person asks of it by pointer appended as pane actions. Typing is the page's.
//
//     each frame, for every pane shown:   show_terminal_pane(pane, view, painting, now, actions)

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/pane/cell_painter.h"
#include "quorvel/desktop/pane/pane_action.h"
#include "quorvel/desktop/pane/pane_area.h"
#include "quorvel/desktop/pane/pane_ids.h"
#include "quorvel/desktop/pane/pane_record.h"

#include <imgui.h>

#include <chrono>
#include <cstdint>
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

// What the pane paints text with: the faces of the UI's atlas, and the glyph cache with the
// texture made of its pixels, when the window has one.
struct PanePainting {
  TerminalFaces faces;
  GlyphCache* glyphs = nullptr;
  ImTextureID glyph_texture{};
};

// What the person asked of the pane's context menu besides pane actions; the page carries it
// out after the frame.
struct PaneRequests {
  // Paste the clipboard into the window.
  bool paste = false;
  friend bool operator==(const PaneRequests&, const PaneRequests&) = default;
};

inline constexpr const char* PANE_WIDGET_ID = "quorvel-pane";
inline constexpr float PANE_HEADER_HEIGHT = 26;

inline constexpr kit::Colour SELECTION_HIGHLIGHT{28, 67, 58, 88};
inline constexpr kit::Colour CURRENT_MATCH_HIGHLIGHT{132, 105, 59, 140};
inline constexpr kit::Colour OTHER_MATCH_HIGHLIGHT{53, 42, 24, 56};
inline constexpr kit::Colour SCROLLED_THUMB{106, 113, 125, 179};

// Draws the pane into the current ImGui window at `now`, appends what was asked of it and
// returns the rest.
PaneRequests show_terminal_pane(TerminalPane& pane, const PaneView& view,
                                const PanePainting& painting,
                                std::chrono::steady_clock::time_point now,
                                std::vector<PaneAction>& actions);

} // namespace quorvel::desktop

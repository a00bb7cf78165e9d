#pragma once
// What the pointer does over a pane's text: it asks for the pane's focus, selects text by
// dragging, double and triple clicks, scrolls the scrollback with the wheel (arrow keys on the
// alternate screen), and, while the program in the terminal reports the mouse, sends presses,
// releases, moves and wheel turns to the shell instead. Holding Shift selects even then.
//
// The caller holds the terminal's screen lock.

#include "quorvel/desktop/pane/pane_action.h"
#include "quorvel/desktop/pane/pane_record.h"
#include "quorvel/desktop/term/terminal_screen.h"
#include "quorvel/desktop/term/terminal_shared.h"

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::desktop {

enum class PointerButton : std::uint8_t { Primary, Secondary, Middle };

// One thing the pointer did in a frame, in the order it happened.
struct PointerEvent {
  enum class Kind : std::uint8_t { Move, Press, Release };
  Kind kind = Kind::Move;
  // Presses and releases.
  PointerButton button = PointerButton::Primary;
  ImVec2 at;
};

// The pointer over a pane's body in one frame.
struct PanePointerInput {
  // The pointer is over the body and nothing lies over the body there.
  bool hovered = false;
  // A press and release on the body without a drag, completed in this frame, and how many
  // clicks it ends in a row (2 a double click, 3 a triple one).
  std::optional<PointerButton> clicked;
  int click_count = 0;
  // The body was pressed from the keyboard.
  bool keyboard_click = false;
  // A press on the body moved far enough to be a drag, in this frame.
  bool drag_started = false;
  std::optional<ImVec2> pointer;
  // Where the primary button went down on the body, while it is down.
  std::optional<ImVec2> press_origin;
  bool primary_down = false;
  bool shift = false;
  // Points of this frame's wheel, horizontal and vertical added; above 0 scrolls up.
  float scroll = 0;
  std::vector<PointerEvent> events;
};

// Where a pane's text lies in the frame.
struct PaneTextArea {
  // The top left corner of the cell at (0, 0) of the view.
  ImVec2 origin;
  float cell_width = 0;
  float cell_height = 0;
  // The terminal's applied size; every cell looked up lies within it.
  TerminalSize size;
  // The body's top and bottom.
  float top = 0;
  float bottom = 0;
};

struct PanePointerOutcome {
  // For the shell, in one send.
  std::string bytes;
  // A selection drag outside the body scrolled: draw again in 16 ms so it keeps scrolling.
  bool scroll_again = false;
  // Open the pane's context menu.
  bool open_menu = false;
  // Show the text pointer.
  bool text_pointer = false;
};

// Wheel points in a line of an ImGui wheel notch.
inline constexpr float POINTS_PER_WHEEL_NOTCH = 40;

// The column and row of the view under `at`, each held within `area.size`.
CellPos view_cell_at(const PaneTextArea& area, ImVec2 at);

// One frame of the pointer over a pane whose shell is in `status`; appends `Focus` when the pane
// was clicked.
PanePointerOutcome handle_pane_pointer(PaneViewState& view, TerminalScreen& screen,
                                       const ShellStatus& status, const PaneTextArea& area,
                                       const PanePointerInput& input,
                                       std::vector<PaneAction>& actions);

// The body's widget `id` over `body` in the current ImGui window, with this frame's pointer
// from ImGui's input; `covers` are the widgets over the body (the scrollbar, the jump button),
// which take the pointer there.
PanePointerInput read_pane_pointer(ImGuiID id, ImVec2 body_min, ImVec2 body_max,
                                   std::span<const std::pair<ImVec2, ImVec2>> covers);

} // namespace quorvel::desktop

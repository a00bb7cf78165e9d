#pragma once
// What a pane asks of the Terminals page: appended, in the order it happens, to a list the
// page carries out after the frame.

#include <cstdint>

namespace quorvel::desktop {

enum class PaneAction : std::uint8_t {
  // Open a new pane to the right of this one, or below it.
  SplitRight = 0,
  SplitDown = 1,
  // Make this pane the current one and give it the keyboard.
  Focus = 2,
  CloseAndStop = 3,
  NewShell = 4,
  // Let this pane fill the tab, or show all panes again.
  ToggleFill = 5,
};

} // namespace quorvel::desktop

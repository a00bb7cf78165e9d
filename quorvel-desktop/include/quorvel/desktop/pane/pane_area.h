#pragma once
// A rectangle of the window in points, as the Terminals page lays out its panes.

namespace quorvel::desktop {

struct PaneArea {
  float min_x = 0;
  float min_y = 0;
  float max_x = 0;
  float max_y = 0;
  friend bool operator==(const PaneArea&, const PaneArea&) = default;
};

} // namespace quorvel::desktop

#pragma once
// What a kit widget reports for this frame; the page tests it for a click.

#include <imgui.h>

namespace quorvel::desktop::kit {

struct Response {
  ImGuiID id = 0;
  // The rect the widget took in the layout.
  ImVec2 min;
  ImVec2 max;
  bool hovered = false;
  // A primary click or keyboard activation in this frame; never while disabled.
  bool clicked = false;
  // A secondary click in this frame (context menus).
  bool secondary_clicked = false;
  // The widget holds the keyboard focus and the window shows it.
  bool focused = false;
  bool enabled = true;
  // Text fields: the text was edited in this frame.
  bool changed = false;
};

} // namespace quorvel::desktop::kit

#pragma once
// The controls that can take a click, as the kit placed them in the frame just built: where
// they stand in the window and whether one holds the keyboard focus. A program driving the
// app from outside (a person's clicks and keys under a test screen) aims at them by what they
// read instead of by guessed coordinates. Window thread only.

#include <imgui.h>

struct ImGuiWindow;

#include <vector>

namespace quorvel::desktop::kit {

struct ClickableControl {
  ImGuiID id = 0;
  // In window pixels.
  ImVec2 min;
  ImVec2 max;
  // The control shows the keyboard focus, so Space and Enter press it.
  bool focused = false;
  bool enabled = true;
  // The window the control lies in, with its parents (ImGui's root window of it).
  const ImGuiWindow* root = nullptr;
  // Where its label is painted.
  const ImDrawList* painter = nullptr;
};

// Called by every clickable control as it is placed; the list starts over with each new
// ImGui frame of the current context.
void record_clickable(const ClickableControl& control);

// What the last frame of the current context placed, in placing order.
const std::vector<ClickableControl>& clickable_controls();

} // namespace quorvel::desktop::kit

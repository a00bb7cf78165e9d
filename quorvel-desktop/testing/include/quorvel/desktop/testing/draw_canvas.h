#pragma once
// A draw list over ImGui's own font (13 pixels, 7 a character), without a context: what a pane
// paints into, for tests that read back what was painted and benchmarks that time the painting.

#include <imgui.h>
#include <imgui_internal.h>

namespace quorvel::desktop::testing {

struct DrawCanvas {
  DrawCanvas();
  DrawCanvas(const DrawCanvas&) = delete;
  DrawCanvas& operator=(const DrawCanvas&) = delete;

  ImFontAtlas atlas;
  ImFont* font = nullptr;
  ImDrawListSharedData shared;
  ImDrawList list{&shared};
};

} // namespace quorvel::desktop::testing

#pragma once
// One frame of the window as the kit needs it built: the page is drawn, and when a widget asks
// (the page header that learned the width of its actions) the pass is thrown away and the page
// is drawn again at once with the same input, so that the provisional layout never reaches the
// screen and a click counts once. At most one rerun a frame.
//
//     window loop:  (input into ImGuiIO)  build_frame(kit, page)  ImGui::Render()  draw
//
// Window thread only.

#include "quorvel/desktop/kit/kit_context.h"

#include <functional>

namespace quorvel::desktop::kit {

struct BuiltFrame {
  // The requests of the pass that counts (repaint now or later).
  FrameRequests requests;
  // Whether the first pass was thrown away.
  bool rerun = false;
};

// Calls ImGui::NewFrame and `page`, and again after ImGui::EndFrame when the first pass asked
// for a rerun; leaves ImGui ready for ImGui::Render.
BuiltFrame build_frame(KitContext& kit, const std::function<void()>& page);

} // namespace quorvel::desktop::kit

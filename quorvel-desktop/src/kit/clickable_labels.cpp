#include "quorvel/desktop/kit/clickable_labels.h"

#include <imgui_internal.h>

#include <unordered_map>

namespace quorvel::desktop::kit {

namespace {

struct FrameControls {
  int frame = -1;
  std::vector<ClickableControl> controls;
};

// One list per ImGui context: the tests' headless contexts and the window's live side by side.
FrameControls& controls_of_current_context() {
  static std::unordered_map<const ImGuiContext*, FrameControls> lists;
  return lists[ImGui::GetCurrentContext()];
}

} // namespace

void record_clickable(const ClickableControl& control) {
  FrameControls& list = controls_of_current_context();
  if (list.frame != ImGui::GetFrameCount()) {
    list.frame = ImGui::GetFrameCount();
    list.controls.clear();
  }
  list.controls.push_back(control);
}

const std::vector<ClickableControl>& clickable_controls() {
  FrameControls& list = controls_of_current_context();
  if (list.frame != ImGui::GetFrameCount()) {
    list.frame = ImGui::GetFrameCount();
    list.controls.clear();
  }
  return list.controls;
}

} // namespace quorvel::desktop::kit

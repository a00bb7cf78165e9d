#include "quorvel/desktop/kit/frame_passes.h"

#include "control.h"

#include <imgui_internal.h>

#include <vector>

namespace quorvel::desktop::kit {

namespace {

// What the pass to be thrown away changes of ImGui's input state: with it back, the second
// pass sees the same clicks, releases and time.
struct InputState {
  ImGuiIO io;
  double time = 0;
  ImGuiID active_id = 0;
  ImGuiID active_id_is_alive = 0;
  ImGuiID active_id_previous_frame = 0;
  float active_id_timer = 0;
  ImVec2 active_id_click_offset;
  ImGuiWindow* active_id_window = nullptr;
  ImGuiInputSource active_id_source = ImGuiInputSource_None;
  int active_id_mouse_button = -1;

  static InputState save() {
    ImGuiContext& g = *GImGui;
    return {g.IO,
            g.Time,
            g.ActiveId,
            g.ActiveIdIsAlive,
            g.ActiveIdPreviousFrame,
            g.ActiveIdTimer,
            g.ActiveIdClickOffset,
            g.ActiveIdWindow,
            g.ActiveIdSource,
            g.ActiveIdMouseButton};
  }

  void restore() const {
    ImGuiContext& g = *GImGui;
    g.IO = io;
    g.Time = time;
    g.ActiveId = active_id;
    g.ActiveIdIsAlive = active_id_is_alive;
    g.ActiveIdPreviousFrame = active_id_previous_frame;
    g.ActiveIdTimer = active_id_timer;
    g.ActiveIdClickOffset = active_id_click_offset;
    g.ActiveIdWindow = active_id_window;
    g.ActiveIdSource = active_id_source;
    g.ActiveIdMouseButton = active_id_mouse_button;
  }
};

// Keys held back for the frame after a click's reach ImGui in the next frame, drawn at once.
void give_back_held_keys(KitContext& kit, BuiltFrame& built) {
  if (kit.input_trickle().give_back(ImGui::GetIO())) {
    built.requests.repaint_now = true;
  }
}

// Right after ImGui::NewFrame: Ctrl+Tab is the pages' own key (the Terminals page's next tab), and
// the app draws its pages in one window, so ImGui's switching between its windows with it would
// only show its list over the page and move the keyboard's focus away when Ctrl is let go.
void cancel_window_switching() {
  ImGuiContext& g = *GImGui;
  if (g.NavWindowingTarget != nullptr && !g.NavWindowingToggleLayer) {
    g.NavWindowingTarget = nullptr;
    g.NavWindowingTargetAnim = nullptr;
    g.NavWindowingTimer = 0.0f;
    g.NavWindowingHighlightAlpha = 0.0f;
  }
}

} // namespace

BuiltFrame build_frame(KitContext& kit, const std::function<void()>& page) {
  kit.input_trickle().hold_back(ImGui::GetIO());
  const InputState before = InputState::save();
  // The second pass reads the same ordered input as the first.
  const std::vector<InputEvent> input_before = kit.frame_input();
  kit.take_requests();
  ImGui::NewFrame();
  cancel_window_switching();
  detail::continue_tabbing_from_focused_control();
  page();
  BuiltFrame built{kit.take_requests(), false};
  if (!built.requests.rerun_reason) {
    kit.restore_hidden_keys(ImGui::GetIO());
    give_back_held_keys(kit, built);
    return built;
  }
  // The thrown-away pass ends without rendering; its draw lists are rebuilt by the next one.
  // Its keyboard move (Tab, an arrow) is dropped too: the next pass sees the same key again and
  // moves from where the focus was, where ImGui would otherwise make the move twice.
  ImGui::NavMoveRequestCancel();
  ImGui::EndFrame();
  kit.restore_hidden_keys(ImGui::GetIO());
  before.restore();
  kit.frame_input() = input_before;
  ImGui::NewFrame();
  cancel_window_switching();
  detail::continue_tabbing_from_focused_control();
  page();
  built.requests = kit.take_requests();
  // A second request in the same frame waits for the next one.
  built.requests.rerun_reason.reset();
  built.rerun = true;
  kit.restore_hidden_keys(ImGui::GetIO());
  give_back_held_keys(kit, built);
  return built;
}

} // namespace quorvel::desktop::kit

#include "control.h"

#include "quorvel/desktop/kit/clickable_labels.h"
#include "quorvel/desktop/kit/kit_context.h"

#include <algorithm>

namespace quorvel::desktop::kit::detail {

namespace {

// The kit control that held the keyboard focus in the frame of this number, under these ids
// of the kit's memory.
const ImGuiID FOCUSED_CONTROL = combine_id(0, "kit: focused control");
const ImGuiID FOCUSED_CONTROL_FRAME = combine_id(0, "kit: focused control frame");

} // namespace

void continue_tabbing_from_focused_control() {
  ImGuiContext& g = *GImGui;
  // ImGui tabs on from the item that takes the keys, and from none (to the first tab stop)
  // when no item does. A focused control takes no keys, so Tab would leave it for the first
  // field; it moves on from the control instead, as Shift+Tab already moves back from it.
  const bool tab_from_nothing = g.NavMoveScoringItems &&
                                (g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing) != 0 &&
                                (g.NavMoveFlags & ImGuiNavMoveFlags_FocusApi) == 0 &&
                                g.NavTabbingDir == 0 && g.ActiveId == 0 && g.NavId != 0;
  if (!tab_from_nothing) {
    return;
  }
  const KitMemory& memory = kit_context().memory();
  const int* control = memory.get<int>(FOCUSED_CONTROL);
  const int* frame = memory.get<int>(FOCUSED_CONTROL_FRAME);
  if (control != nullptr && frame != nullptr && static_cast<ImGuiID>(*control) == g.NavId &&
      *frame == g.FrameCount - 1) {
    // As ImGui tabs on from a field: the next tab stop after the focused one, or the first
    // when it was the last.
    g.NavTabbingDir = +1;
    g.NavTabbingCounter = -1;
  }
}

bool layout_enabled() {
  return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
}

Control add_control(ImGuiID id, ImVec2 size, Sense sense) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  Control control;
  const ImRect rect(window->DC.CursorPos,
                    ImVec2(window->DC.CursorPos.x + size.x, window->DC.CursorPos.y + size.y));
  control.response.id = id;
  control.response.min = rect.Min;
  control.response.max = rect.Max;
  control.response.enabled = layout_enabled();
  ImGui::ItemSize(size, 0.0f);
  // Tab and Shift+Tab reach every control that can be clicked, as they reach the fields.
  const ImGuiItemFlags tab_stop = sense == Sense::Click ? ImGuiItemFlags_Inputable : 0;
  if (!ImGui::ItemAdd(rect, id, nullptr, tab_stop)) {
    return control;
  }
  control.visible = true;
  // ImGui 1.86 keeps a pressed item only while it is said alive in every frame; a press held
  // over two frames (one drawn for a hover change, say) would otherwise be dropped before the
  // release, and the click lost.
  ImGui::KeepAliveID(id);
  ImGuiContext& g = *GImGui;
  // Reached with Tab, ImGui hands a control the activation meant for a field (to take text
  // input) and keeps its highlight hidden. A control takes neither: it holds the keyboard focus
  // and shows it until the pointer is used again.
  const bool tabbed_here = g.NavActivateInputId == id &&
                           (g.NavActivateFlags & ImGuiActivateFlags_TryToPreserveState) != 0;
  if (tabbed_here) {
    g.NavActivateInputId = 0;
    g.NavDisableHighlight = false;
    g.NavDisableMouseHover = true;
  }
  // The ring is for keyboard users: ImGui hides its navigation highlight after pointer use.
  control.response.focused = kit_context().window_focused() && g.NavId == id &&
                             !g.NavDisableHighlight && g.NavWindow == window;
  // Tab moves on from a control whose ring shows; with the focus not shown, it starts at the
  // first tab stop, as ImGui has it.
  if (tab_stop != 0 && control.response.focused && control.response.enabled) {
    KitMemory& memory = kit_context().memory();
    memory.set(FOCUSED_CONTROL, static_cast<int>(id));
    memory.set(FOCUSED_CONTROL_FRAME, g.FrameCount);
  }
  if (sense == Sense::Click) {
    bool hovered = false;
    bool held = false;
    control.response.clicked = ImGui::ButtonBehavior(rect, id, &hovered, &held);
    control.response.hovered = hovered;
    control.response.secondary_clicked = hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Right);
    // Space, Enter and the keypad's Enter press the focused control while no field takes the
    // keys.
    const auto pressed = [](ImGuiKey_ key) {
      return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false);
    };
    if (control.response.focused && g.ActiveId == 0 &&
        (pressed(ImGuiKey_Space) || pressed(ImGuiKey_Enter) || pressed(ImGuiKey_KeyPadEnter))) {
      control.response.clicked = true;
    }
    record_clickable({id, rect.Min, rect.Max, control.response.focused, control.response.enabled,
                      window->RootWindow, window->DrawList});
  } else {
    control.response.hovered = ImGui::ItemHoverable(rect, id);
  }
  if (!control.response.enabled) {
    control.response.clicked = false;
    control.response.secondary_clicked = false;
  }
  return control;
}

void paint_hover_background(ImDrawList& painter, const Response& response) {
  if (response.hovered || response.focused) {
    painter.AddRectFilled(response.min, response.max, to_imgui(SURFACE), CORNER_RADIUS);
  }
}

void paint_focus_ring(ImDrawList& painter, const Response& response) {
  if (!response.focused) {
    return;
  }
  stroke_inside(painter, ImVec2(response.min.x - FOCUS_RING_GAP, response.min.y - FOCUS_RING_GAP),
                ImVec2(response.max.x + FOCUS_RING_GAP, response.max.y + FOCUS_RING_GAP),
                FOCUS_RING_RADIUS, ACCENT, FOCUS_RING_WIDTH);
}

void stroke_inside(ImDrawList& painter, ImVec2 min, ImVec2 max, float rounding, Colour colour,
                   float width) {
  if (colour.a == 0 || width <= 0.0f) {
    return;
  }
  const float half = width / 2;
  painter.PathRect(ImVec2(min.x + half, min.y + half), ImVec2(max.x - half, max.y - half),
                   std::max(rounding - half, 0.0f));
  painter.PathStroke(to_imgui(colour), ImDrawFlags_Closed, width);
}

void stroke_outside(ImDrawList& painter, ImVec2 min, ImVec2 max, float rounding, Colour colour,
                    float width) {
  if (colour.a == 0 || width <= 0.0f) {
    return;
  }
  const float half = width / 2;
  painter.PathRect(ImVec2(min.x - half, min.y - half), ImVec2(max.x + half, max.y + half),
                   rounding + half);
  painter.PathStroke(to_imgui(colour), ImDrawFlags_Closed, width);
}

void stroke_circle(ImDrawList& painter, ImVec2 centre, float radius, Colour colour, float width) {
  painter.AddCircle(centre, radius + 0.5f, to_imgui(colour), 0, width);
}

TintedFrame::TintedFrame(Colour colour, float margin_x, float margin_y)
    : painter_(ImGui::GetWindowDrawList()), start_(ImGui::GetCursorScreenPos()),
      width_(ImGui::GetContentRegionAvail().x), margin_y_(margin_y), colour_(colour) {
  splitter_.Split(painter_, 2);
  splitter_.SetCurrentChannel(painter_, 1);
  ImGui::BeginGroup();
  ImGui::SetCursorScreenPos(ImVec2(start_.x + margin_x, start_.y + margin_y));
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + std::max(width_ - 2 * margin_x, 0.0f));
}

TintedFrame::~TintedFrame() {
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + margin_y_;
  ImGui::SetCursorScreenPos(start_);
  ImGui::Dummy(ImVec2(width_, bottom - start_.y));
  ImGui::EndGroup();
  splitter_.SetCurrentChannel(painter_, 0);
  painter_->AddRectFilled(start_, ImVec2(start_.x + width_, bottom), to_imgui(shade(colour_, TINT)),
                          CORNER_RADIUS);
  splitter_.Merge(painter_);
}

float child_height_up_to(const char* str_id, float max_height) {
  max_height = std::max(max_height, 0.0f);
  ImGuiWindow* parent = ImGui::GetCurrentWindow();
  const ImGuiID id = parent->GetID(str_id);
  // The name ImGui gives a child window (BeginChildEx).
  char name[256];
  ImFormatString(name, IM_ARRAYSIZE(name), "%s/%s_%08X", parent->Name, str_id, id);
  const ImGuiWindow* child = ImGui::FindWindowByName(name);
  if (child == nullptr) {
    return max_height;
  }
  // What the last frame laid out in it (ContentSize lags a frame behind).
  const float content = child->DC.CursorMaxPos.y - child->DC.CursorStartPos.y;
  return std::min(content + 2 * child->WindowPadding.y, max_height);
}

void point_while_hovered(const Response& response) {
  if (response.hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
}

} // namespace quorvel::desktop::kit::detail

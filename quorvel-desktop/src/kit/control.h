#pragma once
// The rules every kit control follows: it takes exactly its size in the layout, is focusable
// and clickable through ImGui's item logic, and paints the shared hover background and focus
// ring.

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/response.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <string_view>

namespace quorvel::desktop::kit::detail {

inline constexpr float CORNER_RADIUS = 7.0f;
inline constexpr float FOCUS_RING_GAP = 2.0f;
inline constexpr float FOCUS_RING_RADIUS = 9.0f;
inline constexpr float FOCUS_RING_WIDTH = 2.0f;

// Right after ImGui::NewFrame: a Tab pressed while a control holds the keyboard focus moves it
// to the next tab stop.
void continue_tabbing_from_focused_control();

// Whether the layout the next item goes into is enabled.
bool layout_enabled();

enum class Sense { Click, Hover };

// Reserves `size` at the cursor under `id`; `visible` is false when the item is clipped away
// (nothing needs painting then).
struct Control {
  Response response;
  bool visible = false;
};
Control add_control(ImGuiID id, ImVec2 size, Sense sense = Sense::Click);

// SURFACE over the whole control while hovered or focused.
void paint_hover_background(ImDrawList& painter, const Response& response);
// The 2-wide ACCENT ring 2 outside the control while it holds the keyboard focus.
void paint_focus_ring(ImDrawList& painter, const Response& response);

// An outline `width` wide lying inside the rect.
void stroke_inside(ImDrawList& painter, ImVec2 min, ImVec2 max, float rounding, Colour colour,
                   float width);
// An outline `width` wide lying outside the rect.
void stroke_outside(ImDrawList& painter, ImVec2 min, ImVec2 max, float rounding, Colour colour,
                    float width);

// A circle's outline `width` wide centred on `radius` (ImGui's own draws it half a point in).
void stroke_circle(ImDrawList& painter, ImVec2 centre, float radius, Colour colour, float width);

// A frame without outline, corner radius 7, filled with the tint of `colour`, across the whole
// width of the layout, around what is drawn while it lives, with inner margins `margin_x` left
// and right and `margin_y` above and below. The fill goes behind the content through a
// splitter of its own, so frames nest and work inside tables.
class TintedFrame {
public:
  TintedFrame(Colour colour, float margin_x, float margin_y);
  ~TintedFrame();
  TintedFrame(const TintedFrame&) = delete;
  TintedFrame& operator=(const TintedFrame&) = delete;

  float width() const { return width_; }

private:
  ImDrawListSplitter splitter_;
  ImDrawList* painter_;
  ImVec2 start_;
  float width_;
  float margin_y_;
  Colour colour_;
};

// The height for a child area `str_id` of the current window that grows with what it held in
// the last frame, up to `max_height` (ImGui's child areas do not size themselves to their
// content); `max_height` in the first frame.
float child_height_up_to(const char* str_id, float max_height);

// The pointing hand while hovered.
void point_while_hovered(const Response& response);

// ImGui's id of a text inside the current id stack.
inline ImGuiID id_of(std::string_view text) {
  return ImGui::GetID(text.data(), text.data() + text.size());
}

inline ImVec2 centre_of(const Response& response) {
  return {(response.min.x + response.max.x) / 2, (response.min.y + response.max.y) / 2};
}

} // namespace quorvel::desktop::kit::detail

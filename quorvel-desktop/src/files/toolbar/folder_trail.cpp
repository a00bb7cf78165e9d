#include "quorvel/desktop/files/toolbar/folder_trail.h"

#include "quorvel/desktop/files/paths/remote_path.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/text_layout.h"

#include <imgui_internal.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace quorvel::desktop::files {

namespace {

constexpr kit::FontKey CRUMB_FONT{kit::FontFamily::Proportional, 14.0f};
constexpr kit::FontKey LAST_CRUMB_FONT{kit::FontFamily::Semibold, 14.0f};
constexpr kit::Colour SEPARATOR_COLOUR = kit::shade(kit::MUTED, 0.6f);
// The path area's width less this is the room the trail may take.
constexpr float AREA_MARGIN = 16.0f;
// The last crumb may take the room but this much.
constexpr float LAST_CRUMB_ROOM = 40.0f;
// A folder above the last one is cut at this width before the fit is computed.
constexpr float ABOVE_LABEL_WIDTH = 160.0f;
// A crumb is its label and this much; a separator and its gaps take CRUMB_GAP more.
constexpr float CRUMB_PADDING = 12.0f;
constexpr float CRUMB_GAP = 10.0f;
// What a shown folder above the root leaves free for the More button.
constexpr float MORE_ROOM = 38.0f;
constexpr float MORE_WIDTH = 26.0f;
constexpr float MORE_STEP = 36.0f;
constexpr float TRAIL_INSET = 6.0f;
constexpr float PLAIN_PATH_INSET = 12.0f;
constexpr float CRUMB_TOP = 4.0f;
constexpr float CRUMB_BOTTOM = 28.0f;
constexpr float CRUMB_RADIUS = 5.0f;

// The labels of the crumbs that are shown, each as laid out, and the first of them: the crumbs
// before it are folded into the menu. The last crumb is always shown.
struct TrailFit {
  std::vector<kit::LaidOutText> labels;
  std::size_t first_shown = 0;
};

TrailFit fit_trail(const std::vector<Crumb>& crumbs, float room) {
  TrailFit fit;
  const std::size_t last = crumbs.size() - 1;
  fit.labels.resize(crumbs.size());
  fit.labels[last] = kit::layout_elided_text(crumbs[last].label, LAST_CRUMB_FONT, kit::TEXT,
                                             room - LAST_CRUMB_ROOM);
  fit.first_shown = last;
  float total = fit.labels[last].size.x + CRUMB_PADDING;
  for (std::size_t i = last; i-- > 0;) {
    kit::LaidOutText label =
        kit::layout_elided_text(crumbs[i].label, CRUMB_FONT, kit::MUTED, ABOVE_LABEL_WIDTH);
    total += label.size.x + CRUMB_PADDING + CRUMB_GAP;
    // Nothing is left to fold once the root shows, so it needs no room for the More button.
    const float limit = i == 0 ? room : room - MORE_ROOM;
    if (total > limit) {
      break;
    }
    fit.labels[i] = std::move(label);
    fit.first_shown = i;
  }
  return fit;
}

// A small chevron pointing right whose left edge is 3.5 points right of `s`.
void paint_separator(ImDrawList& painter, float s, float middle) {
  const std::array<ImVec2, 3> points{ImVec2(s + 3.5f, middle - 3.5f), ImVec2(s + 7.0f, middle),
                                     ImVec2(s + 3.5f, middle + 3.5f)};
  painter.AddPolyline(points.data(), static_cast<int>(points.size()),
                      kit::to_imgui(SEPARATOR_COLOUR), ImDrawFlags_None, 1.2f);
}

void paint_hover_fill(ImDrawList& painter, const kit::Response& response) {
  if (response.hovered) {
    painter.AddRectFilled(response.min, response.max, kit::to_imgui(kit::SURFACE), CRUMB_RADIUS);
  }
}

ImGuiID crumb_id(std::size_t index) {
  ImGui::PushID("crumb");
  const ImGuiID id = ImGui::GetCurrentWindow()->GetID(static_cast<int>(index));
  ImGui::PopID();
  return id;
}

void close_popup(ImGuiID id) {
  const ImGuiContext& g = *GImGui;
  for (int level = 0; level < g.OpenPopupStack.Size; ++level) {
    if (g.OpenPopupStack[level].PopupId == id) {
      ImGui::ClosePopupToLevel(level, true);
      return;
    }
  }
}

// The More button at `x` and, while it is open, its menu of the folded crumbs, the nearest to
// the shown ones first.
void draw_folded(ImDrawList& painter, float x, float top, const std::vector<Crumb>& crumbs,
                 std::size_t first_shown, PageActions& actions) {
  const ImGuiID id = ImGui::GetID("more");
  const kit::Response more = kit::add_area_button(ImVec2(x, top + CRUMB_TOP),
                                                  ImVec2(x + MORE_WIDTH, top + CRUMB_BOTTOM), id);
  paint_hover_fill(painter, more);
  kit::paint_icon(painter, ImVec2(more.min.x + 5, more.min.y + 4),
                  ImVec2(more.max.x - 5, more.max.y - 4), kit::IconKind::More, kit::MUTED);
  if (more.hovered) {
    ImGui::SetTooltip("%.*s", static_cast<int>(FOLDERS_ABOVE.size()), FOLDERS_ABOVE.data());
  }
  // A click on the button while the menu is open reaches no button: ImGui closes the menu on
  // the press, so a pointer click toggles it. A key can only press the button while the menu is
  // closed, but the menu may be open from the keyboard's side too.
  if (more.clicked) {
    if (ImGui::IsPopupOpen(id, ImGuiPopupFlags_None)) {
      close_popup(id);
    } else {
      ImGui::OpenPopupEx(id, ImGuiPopupFlags_None);
    }
  }
  ImGui::SetNextWindowPos(ImVec2(more.min.x, more.max.y + 2));
  if (!ImGui::BeginPopupEx(id, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                   ImGuiWindowFlags_NoSavedSettings)) {
    return;
  }
  for (std::size_t i = first_shown; i-- > 0;) {
    // Two folders above may have one name: the index tells their entries apart.
    ImGui::PushID(static_cast<int>(i));
    if (kit::add_menu_item(kit::IconKind::Folder, crumbs[i].label, kit::TEXT).clicked) {
      actions.push_back(page_action::GoTo{crumbs[i].path});
    }
    ImGui::PopID();
  }
  ImGui::EndPopup();
}

} // namespace

void draw_breadcrumbs(ImVec2 min, ImVec2 max, std::string_view path, PageActions& actions) {
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  const float middle = (min.y + max.y) / 2;
  const std::vector<Crumb> crumbs = breadcrumb_trail(path);
  if (crumbs.empty()) {
    kit::paint_text_job(painter, min.x + PLAIN_PATH_INSET, middle,
                        max.x - min.x - 2 * PLAIN_PATH_INSET, path, CRUMB_FONT, kit::MUTED);
    return;
  }
  const TrailFit fit = fit_trail(crumbs, (max.x - min.x) - AREA_MARGIN);
  float x = min.x + TRAIL_INSET;
  if (fit.first_shown > 0) {
    draw_folded(painter, x, min.y, crumbs, fit.first_shown, actions);
    paint_separator(painter, x + MORE_WIDTH, middle);
    x += MORE_STEP;
  }
  const std::size_t last = crumbs.size() - 1;
  for (std::size_t i = fit.first_shown; i <= last; ++i) {
    const kit::LaidOutText& label = fit.labels[i];
    const float right = x + label.size.x + CRUMB_PADDING;
    const kit::Response crumb = kit::add_area_button(
        ImVec2(x, min.y + CRUMB_TOP), ImVec2(right, min.y + CRUMB_BOTTOM), crumb_id(i));
    if (crumb.hovered) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    paint_hover_fill(painter, crumb);
    kit::paint_text(painter,
                    ImVec2((crumb.min.x + crumb.max.x - label.size.x) / 2,
                           (crumb.min.y + crumb.max.y - label.size.y) / 2),
                    label);
    if (crumb.clicked) {
      actions.push_back(page_action::GoTo{crumbs[i].path});
    }
    if (i != last) {
      paint_separator(painter, right, middle);
      x = right + CRUMB_GAP;
    }
  }
}

} // namespace quorvel::desktop::files

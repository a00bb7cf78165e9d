#include "quorvel/desktop/files/toolbar/files_toolbar.h"

#include "quorvel/desktop/files/paths/remote_path.h"
#include "quorvel/desktop/files/toolbar/folder_trail.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/file_widgets.h"
#include "quorvel/desktop/kit/palette.h"

#include <algorithm>
#include <utility>

namespace quorvel::desktop::files {

namespace {

constexpr float ITEM_GAP = 2.0f;
constexpr float BUTTON_TOP = (TOOLBAR_HEIGHT - kit::ICON_BUTTON_SIDE) / 2;
constexpr float PATH_GAP = 6.0f;
constexpr float FILTER_GAP = 6.0f;
constexpr float TOGGLE_GAP = 4.0f;
constexpr float FILTER_SHARE = 0.28f;
constexpr float FILTER_LEAST = 130.0f;
constexpr float FILTER_MOST = 220.0f;
// What the path area leaves for the hidden-entries toggle and the gaps around the filter, and
// for the administrator toggle when it shows.
constexpr float PATH_AREA_KEEPS = 28.0f + 16.0f;
constexpr float ADMIN_TOGGLE_ROOM = 30.0f;
constexpr float PATH_AREA_RADIUS = 7.0f;
constexpr float ADMIN_MARK_INSET = 6.0f;
constexpr ImGuiWindowFlags CHILD_FLAGS =
    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;

// Each field sits in a child area of the row's height, centred in it.
void centre_field_vertically() {
  const float field_height = ImGui::GetFontSize() + 2 * 7.0f;
  ImGui::SetCursorPosY(std::max((TOOLBAR_HEIGHT - field_height) / 2, 0.0f));
}

void draw_trail_area(ImVec2 min, ImVec2 max, const ToolbarInput& input, ToolbarFields& fields,
                     PageActions& actions) {
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  const bool pointer_over = ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(min, max);
  painter.AddRectFilled(min, max, kit::to_imgui(kit::BG), PATH_AREA_RADIUS);
  painter.AddRect(ImVec2(min.x + 0.5f, min.y + 0.5f), ImVec2(max.x - 0.5f, max.y - 0.5f),
                  kit::to_imgui(pointer_over ? kit::SURFACE : kit::BORDER), PATH_AREA_RADIUS - 0.5f,
                  ImDrawFlags_None, 1.0f);
  draw_breadcrumbs(min, max, input.path, actions);
  // Placed after the crumbs, the area takes only the clicks that miss them.
  const kit::Response area = kit::add_area_button(min, max, ImGui::GetID("path"));
  if (area.hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput);
    ImGui::SetTooltip("%.*s", static_cast<int>(PATH_AREA_TOOLTIP.size()), PATH_AREA_TOOLTIP.data());
  }
  if (area.clicked) {
    fields.path_edit = input.path;
    fields.path_edit_focused = false;
  }
}

void draw_path_field(ImVec2 min, float width, ToolbarFields& fields, PageActions& actions) {
  ImGui::SetCursorScreenPos(min);
  if (ImGui::BeginChild("path-field", ImVec2(width, TOOLBAR_HEIGHT), false, CHILD_FLAGS)) {
    centre_field_vertically();
    const kit::Response field = kit::path_field(*fields.path_edit);
    // Read right after the field: it is ImGui's last item.
    const bool left_field = ImGui::IsItemDeactivated();
    if (!fields.path_edit_focused) {
      fields.path_edit_focused = true;
      // All selected, so that typing replaces the path.
      kit::focus_text_field(field.id, *fields.path_edit, true);
    } else if (left_field) {
      // Escape, Tab or a click elsewhere end the entry without going anywhere.
      if (kit::enter_pressed()) {
        actions.push_back(page_action::GoToTyped{std::move(*fields.path_edit)});
      }
      fields.path_edit.reset();
    }
  }
  ImGui::EndChild();
}

} // namespace

ToolbarInput toolbar_input(const FolderBrowser& browser, bool show_hidden, bool admin_possible,
                           bool machine_online) {
  const bool admin_on = browser.target.admin_password.has_value();
  return ToolbarInput{
      .can_go_back = !browser.back_stack.empty(),
      .can_go_forward = !browser.forward_stack.empty(),
      .path = browser.path,
      .show_admin_toggle = admin_possible || admin_on,
      .show_hidden = show_hidden,
      .admin_on = admin_on,
      .admin_toggle_enabled = machine_online && !browser.pending_load.has_value(),
  };
}

kit::Response add_action_icon_button(PageActions& actions, bool enabled, kit::IconKind icon,
                                     std::string_view tooltip, PageAction action) {
  const kit::Response response = kit::add_enabled_icon_button(enabled, icon, tooltip);
  if (response.clicked) {
    actions.push_back(std::move(action));
  }
  return response;
}

void draw_files_toolbar(const ToolbarInput& input, ToolbarFields& fields, std::string& filter,
                        PageActions& actions) {
  const ImVec2 row = ImGui::GetCursorScreenPos();
  const float row_width = ImGui::GetContentRegionAvail().x;
  float x = row.x;
  const auto place_button = [&] {
    ImGui::SetCursorScreenPos(ImVec2(x, row.y + BUTTON_TOP));
    x += kit::ICON_BUTTON_SIDE + ITEM_GAP;
  };

  place_button();
  add_action_icon_button(actions, input.can_go_back, kit::IconKind::ArrowLeft, BACK_TOOLTIP,
                         page_action::Back{});
  place_button();
  add_action_icon_button(actions, input.can_go_forward, kit::IconKind::ArrowRight, FORWARD_TOOLTIP,
                         page_action::Forward{});
  place_button();
  add_action_icon_button(actions, parent_remote_path(input.path).has_value(),
                         kit::IconKind::ArrowUp, UP_TOOLTIP, page_action::Up{});
  place_button();
  add_action_icon_button(actions, true, kit::IconKind::Refresh, REFRESH_TOOLTIP,
                         page_action::Refresh{});
  x += PATH_GAP - ITEM_GAP;

  const float available = row.x + row_width - x;
  const float filter_width = std::clamp(available * FILTER_SHARE, FILTER_LEAST, FILTER_MOST);
  // In a window too narrow for all of it the filter keeps its least width and the path area
  // shrinks; a child area needs some width, since none means all that is left.
  const float path_width = std::max(available - filter_width - PATH_AREA_KEEPS -
                                        (input.show_admin_toggle ? ADMIN_TOGGLE_ROOM : 0.0f),
                                    1.0f);
  const ImVec2 path_min(x, row.y);
  if (fields.path_edit) {
    draw_path_field(path_min, path_width, fields, actions);
  } else {
    draw_trail_area(path_min, ImVec2(x + path_width, row.y + TOOLBAR_HEIGHT), input, fields,
                    actions);
  }
  x += path_width + FILTER_GAP;

  ImGui::SetCursorScreenPos(ImVec2(x, row.y));
  if (ImGui::BeginChild("filter", ImVec2(filter_width, TOOLBAR_HEIGHT), false, CHILD_FLAGS)) {
    centre_field_vertically();
    const kit::Response field = kit::add_text_field(filter, FILTER_HINT);
    fields.filter_field_id = field.id;
    if (field.changed) {
      actions.push_back(page_action::Reapply{});
    }
  }
  ImGui::EndChild();
  x += filter_width + TOGGLE_GAP;

  place_button();
  add_action_icon_button(
      actions, true, input.show_hidden ? kit::IconKind::Eye : kit::IconKind::EyeOff,
      input.show_hidden ? HIDE_HIDDEN_TOOLTIP : SHOW_HIDDEN_TOOLTIP, page_action::ToggleHidden{});
  if (input.show_admin_toggle) {
    place_button();
    const kit::Response toggle =
        add_action_icon_button(actions, input.admin_toggle_enabled, kit::IconKind::Shield,
                               input.admin_on ? STOP_ADMIN_TOOLTIP : START_ADMIN_TOOLTIP,
                               page_action::AdminMode{!input.admin_on});
    if (input.admin_on) {
      kit::paint_icon(*ImGui::GetWindowDrawList(),
                      ImVec2(toggle.min.x + ADMIN_MARK_INSET, toggle.min.y + ADMIN_MARK_INSET),
                      ImVec2(toggle.max.x - ADMIN_MARK_INSET, toggle.max.y - ADMIN_MARK_INSET),
                      kit::IconKind::Shield, kit::AMBER);
    }
  }

  // The row as one item of the layout, so that what follows starts below it.
  ImGui::SetCursorScreenPos(row);
  ImGui::Dummy(ImVec2(row_width, TOOLBAR_HEIGHT));
}

} // namespace quorvel::desktop::files

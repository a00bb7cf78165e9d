#include "quorvel/desktop/kit/folder_list_states.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/kit/text_layout.h"

#include "control.h"

#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop::kit {

void show_folder_list_state(FolderListState state) {
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + FOLDER_LIST_STATE_GAP);
  switch (state) {
  case FolderListState::NoSubfolders:
    add_colored_label(NO_FOLDERS_IN_HERE, MUTED);
    return;
  case FolderListState::Loading:
    add_spinner(FOLDER_LIST_SPINNER_SIZE, ACCENT);
    return;
  }
}

namespace {
constexpr float FOLDER_ICON_SIDE = 16.0f;
} // namespace

Response show_folder_choice_row(std::string_view name) {
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  auto [response, visible] =
      detail::add_control(detail::id_of(name), ImVec2(width, FOLDER_ROW_HEIGHT));
  if (!visible) {
    return response;
  }
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  if (response.enabled) {
    detail::paint_hover_background(painter, response);
    detail::point_while_hovered(response);
  }
  detail::paint_focus_ring(painter, response);
  const Colour colour = response.enabled ? TEXT : shade(MUTED, HALF);
  const Colour icon_colour = response.enabled ? MUTED : shade(MUTED, HALF);
  const float middle = detail::centre_of(response).y;
  const float icon_x = response.min.x + FOLDER_ROW_INSET;
  paint_icon(painter, ImVec2(icon_x, middle - FOLDER_ICON_SIDE / 2),
             ImVec2(icon_x + FOLDER_ICON_SIDE, middle + FOLDER_ICON_SIDE / 2), IconKind::Folder,
             icon_colour);
  const float text_x = icon_x + FOLDER_ICON_SIDE + 8;
  paint_text_job(painter, text_x, middle,
                 std::max(response.max.x - FOLDER_ROW_INSET - text_x, 1.0f), name, BODY_FONT,
                 colour);
  return response;
}

} // namespace quorvel::desktop::kit

#include "dialog_frame.h"

#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/modal_dialog.h"

#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop::dialogs_detail {

bool show_dialog_with_row(std::string_view id, std::string_view title, float width,
                          const std::function<void()>& body, const std::function<void()>& row,
                          const std::optional<std::string>* error) {
  return kit::show_modal_dialog(id, title, width, [&] {
    if (body) {
      body();
    }
    if (error != nullptr && *error) {
      kit::show_error_box(**error);
    }
    ImGui::Dummy(ImVec2(0, std::max(8.0f - ImGui::GetStyle().ItemSpacing.y, 0.0f)));
    row();
  });
}

void next_in_row() {
  ImGui::SameLine();
}

} // namespace quorvel::desktop::dialogs_detail

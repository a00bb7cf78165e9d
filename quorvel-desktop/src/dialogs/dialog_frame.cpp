#include "dialog_frame.h"

#include "quorvel/desktop/kit/copy_feedback.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/modal_dialog.h"
#include "quorvel/desktop/kit/palette.h"

#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop {

namespace {

constexpr kit::Colour COMMAND_BOX_FILL = kit::BG;
constexpr kit::Colour COMMAND_BOX_STROKE = kit::BORDER;
constexpr float COMMAND_BOX_RADIUS = 7;
constexpr float COMMAND_BOX_MARGIN_X = 10;
constexpr float COMMAND_BOX_MARGIN_Y = 4;
// The copy button's side.
constexpr float COMMAND_COPY_SIDE = 28;

} // namespace

bool show_command_box(std::string_view command, std::string_view caption) {
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImDrawListSplitter splitter;
  splitter.Split(painter, 2);
  splitter.SetCurrentChannel(painter, 1);
  const std::string key(command);
  ImGui::PushID(key.c_str());
  ImGui::BeginGroup();
  const float inner = std::max(width - 2 * COMMAND_BOX_MARGIN_X, 0.0f);
  const float text_width =
      std::max(inner - COMMAND_COPY_SIDE - ImGui::GetStyle().ItemSpacing.x, 0.0f);
  const float line = ImGui::GetTextLineHeight();
  const ImVec2 text_size = ImGui::CalcTextSize(key.c_str(), nullptr, false, text_width);
  const float height = std::max(text_size.y, COMMAND_COPY_SIDE);
  const float top = start.y + COMMAND_BOX_MARGIN_Y;
  ImGui::SetCursorScreenPos(
      ImVec2(start.x + COMMAND_BOX_MARGIN_X, top + (height - std::max(text_size.y, line)) / 2));
  ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + text_width);
  ImGui::TextUnformatted(key.c_str(), key.c_str() + key.size());
  ImGui::PopTextWrapPos();
  ImGui::SetCursorScreenPos(ImVec2(start.x + width - COMMAND_BOX_MARGIN_X - COMMAND_COPY_SIDE,
                                   top + (height - COMMAND_COPY_SIDE) / 2));
  const bool copied = kit::add_copy_button(command, caption).clicked;
  const float bottom = top + height + COMMAND_BOX_MARGIN_Y;
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, bottom - start.y));
  ImGui::EndGroup();
  ImGui::PopID();
  splitter.SetCurrentChannel(painter, 0);
  const ImVec2 end(start.x + width, bottom);
  painter->AddRectFilled(start, end, kit::to_imgui(COMMAND_BOX_FILL), COMMAND_BOX_RADIUS);
  painter->AddRect(start, end, kit::to_imgui(COMMAND_BOX_STROKE), COMMAND_BOX_RADIUS, 0, 1.0f);
  splitter.Merge(painter);
  return copied;
}

} // namespace quorvel::desktop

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

#include "quorvel/desktop/dialogs/page_dialog_bodies.h"

#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/modal_dialog.h"

#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop {

namespace {

// The next item starts `points` under the last one, whatever the layout's spacing.
void space_below_last(float points) {
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + points);
}

} // namespace

float add_rule_editor_height(float screen_height) {
  return std::max(screen_height - ADD_RULE_SCREEN_MARGIN, ADD_RULE_LEAST_HEIGHT);
}

void draw_add_rule_body(float screen_height, const std::function<void()>& editor,
                        const std::optional<std::string>& save_text, std::size_t busy,
                        const std::function<void(const AddRuleRowState&)>& row) {
  ImGui::Dummy(ImVec2(ADD_RULE_WIDTH, 0));
  // The area is as high as the editor was in the last frame, up to its greatest height; the
  // first frame, which the dialog frame lays out unseen, gives it all.
  const float greatest = add_rule_editor_height(screen_height);
  const ImGuiID measured = ImGui::GetID("editor height");
  kit::KitMemory& memory = kit::kit_context().memory();
  const float* last = memory.get<float>(measured);
  const float height = std::min(last != nullptr ? *last : greatest, greatest);
  ImGui::BeginChild("editor", ImVec2(ADD_RULE_WIDTH, height), false);
  editor();
  memory.set(measured, ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y);
  ImGui::EndChild();
  space_below_last(6);

  const bool idle = !save_text && busy == 0;
  row(AddRuleRowState{
      .enter = idle && kit::enter_pressed_with_nothing_focused(),
      .idle = idle,
      .busy = busy,
  });
}

bool show_add_rule_dialog(float screen_height, const std::function<void()>& editor,
                          const std::optional<std::string>& save_text, std::size_t busy,
                          const std::function<void(const AddRuleRowState&)>& row) {
  return kit::show_modal_dialog(ADD_RULE_DIALOG_ID, ADD_RULE_TITLE, ADD_RULE_WIDTH, [&] {
    draw_add_rule_body(screen_height, editor, save_text, busy, row);
  });
}

void draw_request_code_line(std::string_view code) {
  kit::add_muted_text(ITS_CODE);
  ImGui::PushFont(
      kit::kit_context().fonts().find({kit::FontFamily::MonoBold, kit::MONOSPACE_FONT.size}).font);
  ImGui::TextUnformatted(code.data(), code.data() + code.size());
  ImGui::PopFont();
}

} // namespace quorvel::desktop

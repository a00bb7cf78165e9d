#include "quorvel/desktop/dialogs/machine_dialogs.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/copy_feedback.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/modal_dialog.h"
#include "quorvel/desktop/kit/palette.h"

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

namespace quorvel::desktop {

namespace {

constexpr kit::Colour COMMAND_BOX_FILL = kit::BG;
constexpr kit::Colour COMMAND_BOX_STROKE = kit::BORDER;
constexpr float COMMAND_BOX_RADIUS = 7;
constexpr float COMMAND_BOX_MARGIN_X = 10;
constexpr float COMMAND_BOX_MARGIN_Y = 4;
// The copy button's side.
constexpr float COMMAND_COPY_SIDE = 28;

void space_of(float points) {
  ImGui::Dummy(ImVec2(0, std::max(points - ImGui::GetStyle().ItemSpacing.y, 0.0f)));
}

// The command, wrapped where it does not fit, with the button that copies all of it at the
// box's right edge.
void draw_command_box(std::string_view command) {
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
  kit::add_copy_button(command, "the command");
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
}

} // namespace

std::string trust_command(const crypto::EndpointId& own_id) {
  return std::string(TRUST_COMMAND_START) + own_id.to_string();
}

bool show_add_by_id_dialog(AddByIdDialog& dialog) {
  return kit::show_modal_dialog(ADD_BY_ID_ID, ADD_BY_ID_TITLE, ADD_BY_ID_WIDTH, [&] {
    kit::add_colored_label(ADD_BY_ID_NOTE, kit::MUTED);
    draw_command_box(SHOW_ID_COMMAND);
    draw_command_box(trust_command(dialog.own_id));
    kit::add_labeled_text_field("Name", dialog.name, "web-1");
    kit::add_labeled_text_field("Machine ID", dialog.machine_id, "64 characters");
    space_of(6);
    const bool clicked = kit::add_filled_button(kit::NO_ICON, ADD, kit::PRIMARY_BUTTON).clicked;
    dialog.add = clicked || kit::enter_pressed_with_nothing_focused();
  });
}

void draw_show_logs_piece(MachineSettingsChoices& choices) {
  if (kit::add_filled_button(kit::IconKind::File, SHOW_LOGS, kit::SECONDARY_BUTTON).clicked) {
    choices.show_logs = true;
  }
  kit::add_colored_label(choices.logs_explanation, kit::MUTED);
}

void draw_terminal_as_piece(MachineSettingsChoices& choices) {
  kit::add_colored_label(OPEN_A_TERMINAL_AS, kit::MUTED);
  for (std::size_t index = 0; index < choices.accounts.size(); ++index) {
    const std::string& account = choices.accounts[index];
    if (index > 0) {
      ImGui::SameLine();
    }
    ImGui::PushID(static_cast<int>(index));
    const kit::Response button =
        kit::add_filled_button(kit::IconKind::Terminal, account, kit::SECONDARY_BUTTON);
    ImGui::PopID();
    if (button.hovered) {
      const std::string hover =
          fmt::format(fmt::runtime(TERMINAL_AS_HOVER), choices.machine, account);
      ImGui::SetTooltip("%s", hover.c_str());
    }
    if (button.clicked) {
      choices.chosen_account = account;
    }
  }
}

void draw_connection_check_piece(MachineSettingsChoices& choices) {
  choices.check = kit::add_enabled_button(!choices.checking, kit::NO_ICON,
                                          choices.checking ? CHECKING : CHECK_THE_CONNECTION,
                                          kit::SECONDARY_BUTTON)
                      .clicked;
}

} // namespace quorvel::desktop

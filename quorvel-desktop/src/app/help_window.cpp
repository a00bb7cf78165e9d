#include "quorvel/desktop/app/help_window.h"

#include "quorvel/desktop/help/help_button.h"
#include "quorvel/desktop/help/help_columns.h"
#include "quorvel/desktop/help/help_texts.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/dialog_pieces.h"
#include "quorvel/desktop/kit/modal_dialog.h"

#include <imgui.h>

#include <algorithm>
#include <optional>

namespace quorvel::desktop {

namespace {

// The height left for the two columns, with the window's top part already laid out and the
// space, the button row and the bottom margin still to come.
float column_height() {
  const float window = std::min(HELP_WINDOW_MOST_HEIGHT, ImGui::GetMainViewport()->Size.y);
  const float below =
      ImGui::GetStyle().ItemSpacing.y * 2 + 8 + kit::BUTTON_HEIGHT + kit::MODAL_MARGIN;
  return std::max(window - ImGui::GetCursorPosY() - below, 0.0f);
}

} // namespace

void show_help_window() {
  const std::optional<HelpTopic> chosen = chosen_help_topic();
  if (!chosen) {
    return;
  }
  const int topic = static_cast<int>(*chosen);
  int next_topic = topic;
  bool close = false;
  const bool open =
      kit::show_modal_dialog(HELP_WINDOW_ID, HELP_WINDOW_TITLE, HELP_WINDOW_WIDTH, [&] {
        ImGui::Dummy(ImVec2(0, 6));
        show_help_columns(
            column_height(), topic, [&] { show_help_topic_list(next_topic); },
            [&] { show_help_topic(topic); });
        ImGui::Dummy(ImVec2(0, 8));
        close = kit::add_filled_button(kit::NO_ICON, kit::CLOSE, kit::SECONDARY_BUTTON).clicked;
        if (close) {
          ImGui::CloseCurrentPopup();
        }
      });
  if (!open || close) {
    forget_chosen_help_topic();
  } else if (next_topic != topic) {
    choose_help_topic(static_cast<HelpTopic>(next_topic));
  }
}

} // namespace quorvel::desktop

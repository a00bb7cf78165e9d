/*
 * Draws the inline notes for something that failed: a red note for an error, and an amber row with
 * a retry button for a failed load. show_stale_notice words the message by whether older data
 * exists and passes it to show_notice_with_retry. A click there raises the caller's reload flag;
 * nothing here does the loading or lowers the flag again.
 */
#include "quorvel/desktop/kit/notices.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "control.h"

#include <fmt/format.h>

#include <imgui.h>

namespace quorvel::desktop::kit {

void show_error_note(const std::optional<ShownError>& error) {
  if (!error) {
    return;
  }
  ImGui::Dummy(ImVec2(0, 4));
  show_tinted_note(sentence_with_detail(error->message, error->detail), RED);
}

std::string stale_notice_text(std::string_view what, bool has_data) {
  return fmt::format(COULD_NOT_LOAD, what, has_data ? OUT_OF_DATE : std::string_view());
}

// The result tells whether a notice was drawn, not whether retry was clicked; that arrives through
// reload.
bool show_stale_notice(std::string_view what, const LoadAttempt& attempt, bool& reload) {
  if (!attempt.error) {
    return false;
  }
  show_notice_with_retry(stale_notice_text(what, attempt.has_data), *attempt.error, reload);
  return true;
}

void show_notice_with_retry(const std::string& message, const std::string& error, bool& reload) {
  const detail::TintedFrame frame(AMBER, 12, 6);
  const float left = ImGui::GetCursorScreenPos().x;
  const float width = frame.width() - 24;
  const ImVec2 icon_at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(16, BUTTON_HEIGHT));
  paint_icon(*ImGui::GetWindowDrawList(), ImVec2(icon_at.x, icon_at.y + 8),
             ImVec2(icon_at.x + 16, icon_at.y + 24), IconKind::Warning, AMBER);
  // "Try again" sits at the right end; the message takes what is left between.
  const float button_width = measure_text(RETRY_LOAD, BUTTON_FONT).x + 26;
  ImGui::SameLine();
  const float message_left = ImGui::GetCursorScreenPos().x;
  // With left 0, width 400, a 90 wide button, spacing 8 and the message starting at 24, 278
  // remains. A narrow window would make this negative, hence the floor of 0.
  const float message_width =
      std::max(left + width - button_width - ImGui::GetStyle().ItemSpacing.x - message_left, 0.0f);
  const ImVec2 row = ImGui::GetCursorScreenPos();
  const LaidOutText laid = layout_elided_text(message, BODY_FONT, AMBER, message_width);
  ImGui::Dummy(ImVec2(message_width, BUTTON_HEIGHT));
  paint_text(*ImGui::GetWindowDrawList(), ImVec2(row.x, row.y + (BUTTON_HEIGHT - laid.size.y) / 2),
             laid);
  // This asks about the Dummy above, the last item submitted, so an item added in between would
  // take over the tooltip.
  if (ImGui::IsItemHovered()) {
    // The whole message when it was cut, and the error behind it.
    const std::string tip = laid.elided ? message + "\n" + error : error;
    ImGui::SetTooltip("%s", tip.c_str());
  }
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(left + width - button_width, row.y));
  if (add_filled_button(NO_ICON, RETRY_LOAD, SECONDARY_BUTTON).clicked) {
    reload = true;
  }
}

} // namespace quorvel::desktop::kit

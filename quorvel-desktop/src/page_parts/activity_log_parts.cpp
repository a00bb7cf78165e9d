#include "quorvel/desktop/page_parts/activity_log_parts.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/kit/text_layout.h"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop {

namespace {

// Moves the cursor so that something `width` wide stands in the middle of the line.
void centre_next(float width) {
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() +
                       std::max(0.0f, (ImGui::GetContentRegionAvail().x - width) / 2));
}

void footer_line(std::string_view text) {
  centre_next(kit::measure_text(text, kit::BODY_FONT).x);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

} // namespace

void draw_log_check_buttons(const LogCheckNotice& check, float right, LogCheckAsked& asked) {
  const bool checking = std::holds_alternative<LogCheckRunning>(check);
  const auto* finished = std::get_if<LogCheckFinished>(&check);
  const bool offers_show = finished != nullptr && finished->bad_records != 0;
  // Right to left: the cross at the line's right edge, "Show these records" to its left.
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float show_width = kit::measure_text(SHOW_THESE_RECORDS, kit::BUTTON_FONT).x + 26;
  const float width = kit::ICON_BUTTON_SIDE + (offers_show ? show_width + spacing : 0.0f);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float left = std::max(right - width, start.x);
  const float height = offers_show ? kit::BUTTON_HEIGHT : kit::ICON_BUTTON_SIDE;
  ImGui::SetCursorScreenPos(ImVec2(left, start.y));
  ImGui::BeginGroup();
  asked.show = false;
  if (offers_show) {
    asked.show =
        kit::add_filled_button(kit::NO_ICON, SHOW_THESE_RECORDS, kit::SECONDARY_BUTTON).clicked;
    ImGui::SameLine();
  }
  ImGui::SetCursorScreenPos(
      ImVec2(ImGui::GetCursorScreenPos().x, start.y + (height - kit::ICON_BUTTON_SIDE) / 2));
  asked.close =
      kit::add_icon_button(kit::IconKind::Close, checking ? STOP_CHECKING : DISMISS).clicked;
  ImGui::EndGroup();
}

std::string activity_record_count(std::uint64_t count) {
  return kit::count_with_noun(count, "record", "records");
}

void draw_older_activity_footer(OlderActivityList& list) {
  if (list.loading_older) {
    const std::string text =
        fmt::format(fmt::runtime(LOOKING_FURTHER_BACK), activity_record_count(list.fetch_count));
    const float spinner = ImGui::GetTextLineHeight();
    centre_next(spinner + ImGui::GetStyle().ItemSpacing.x +
                kit::measure_text(text, kit::BODY_FONT).x);
    kit::add_spinner(spinner, kit::MUTED);
    ImGui::SameLine();
    ImGui::TextUnformatted(text.c_str());
    return;
  }
  if (!list.next) {
    if (list.read_count != 0) {
      footer_line(
          fmt::format(fmt::runtime(THAT_IS_ALL_OF_IT), activity_record_count(list.read_count)));
    }
    return;
  }
  centre_next(kit::measure_text(LOAD_OLDER_ACTIVITY, kit::BUTTON_FONT).x + 26);
  if (kit::add_filled_button(kit::NO_ICON, LOAD_OLDER_ACTIVITY, kit::SECONDARY_BUTTON).clicked) {
    list.asked = OlderActivityRequest{*list.next, OLDER_ACTIVITY_PAGE};
  }
}

} // namespace quorvel::desktop

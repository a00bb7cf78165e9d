/*
 * Draws the inner parts of several dialogs with ImGui, inside a window the caller has begun. Text
 * that can grow long goes into a child region whose height detail::child_height_up_to takes from
 * the child's id and an upper limit. Clicks come back as a returned action or as changes to the
 * caller's state, so nothing here closes a dialog itself.
 */
#include "quorvel/desktop/kit/dialog_pieces.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"

#include "control.h"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <string>

namespace quorvel::desktop::kit {

namespace {

void heading(std::string_view text) {
  ImGui::PushFont(kit_context().fonts().find(HEADING_FONT).font);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopFont();
}

} // namespace

void show_machine_details_body(float width, std::string_view title,
                               const std::function<void()>& details) {
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(width, 0));
  heading(title);
  ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
  // Keeps the details 110 points below the height of the main viewport: 600 gives at most 490, and
  // a viewport of 80 gives 0 instead of a negative height.
  const float most = std::max(ImGui::GetMainViewport()->Size.y - 110, 0.0f);
  const char* id = "machine-details";
  ImGui::BeginChild(id, ImVec2(width, detail::child_height_up_to(id, most)));
  details();
  ImGui::EndChild();
  ImGui::EndGroup();
}

ScreenCardAction show_screen_connect_card(float width, bool busy, std::string_view title,
                                          const std::optional<std::string>& detail) {
  ScreenCardAction action = ScreenCardAction::None;
  const float card = std::max(width - 34, 0.0f);
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 10));
  // An item of zero height makes the group at least as wide as the card, however short the title
  // is.
  ImGui::Dummy(ImVec2(card, 0));
  if (busy) {
    add_spinner(22, ACCENT);
  } else {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(24, 24));
    paint_icon(*ImGui::GetWindowDrawList(), at, ImVec2(at.x + 24, at.y + 24), IconKind::Warning,
               RED);
  }
  // The wrap position is measured from the window's left edge, so the cursor's x is added to the
  // card's width.
  ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + card);
  heading(title);
  if (detail) {
    ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(MUTED));
    ImGui::TextUnformatted(detail->c_str());
    ImGui::PopStyleColor();
  }
  ImGui::PopTextWrapPos();
  if (!busy) {
    ImGui::BeginGroup();
    if (add_filled_button(NO_ICON, TRY_AGAIN_BUTTON, PRIMARY_BUTTON).clicked) {
      action = ScreenCardAction::TryAgain;
    }
    ImGui::SameLine();
    if (add_filled_button(NO_ICON, CLOSE, SECONDARY_BUTTON).clicked) {
      action = ScreenCardAction::Close;
    }
    ImGui::EndGroup();
  }
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  return action;
}

void show_problem_report_preview(std::string_view report) {
  const char* id = "problem-report-preview";
  ImGui::BeginChild(id, ImVec2(0, detail::child_height_up_to(id, PROBLEM_REPORT_PREVIEW_HEIGHT)));
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(report.data(), report.data() + report.size());
  ImGui::PopTextWrapPos();
  ImGui::EndChild();
}

void show_log_view(std::string_view machine, float max_height, const std::function<void()>& lines) {
  // The machine is part of the id, so logs of different machines keep separate scroll positions.
  const std::string id = fmt::format("log-{}", machine);
  ImGui::BeginChild(id.c_str(), ImVec2(0, detail::child_height_up_to(id.c_str(), max_height)));
  lines();
  ImGui::EndChild();
}

// An occupied slot disables the button, so a second ticket cannot be started meanwhile. A click
// without create leaves the slot alone and stores an error instead.
void show_create_ticket_row(TicketCreation& state, const ActionRunner& runner,
                            const std::optional<CreateTicket>& create) {
  const bool clicked =
      add_enabled_button(!state.slot.has_value(), NO_ICON, CREATE_TICKET, PRIMARY_BUTTON).clicked;
  if (clicked && create) {
    state.error.reset();
    replace_action(state.slot,
                   start_action(runner.executor, (*create)(state.reusable), runner.repaint));
  } else if (clicked) {
    state.error = std::string(CONTROL_PLANE_NOT_KNOWN_YET);
  }
  // Tested after the click is handled, so the spinner can show in the same frame that fills the
  // slot.
  if (state.slot) {
    ImGui::SameLine();
    add_spinner(ImGui::GetFrameHeight(), ACCENT);
  }
  if (add_accent_text_button(ADD_BY_ID_INSTEAD).clicked) {
    state.add_by_id = true;
  }
}

} // namespace quorvel::desktop::kit

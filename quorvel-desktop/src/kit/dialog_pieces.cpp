#include "quorvel/desktop/kit/dialog_pieces.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop::kit {

namespace {

void heading(std::string_view text) {
  ImGui::PushFont(kit_context().fonts().find(HEADING_FONT).font);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopFont();
}

// A column of `width` × `height` holding a vertical scroll area named `id`.
void scroll_column(const char* column, const std::string& id, float width, float height,
                   const std::function<void()>& content) {
  ImGui::BeginChild(column, ImVec2(width, height), false, ImGuiWindowFlags_NoScrollbar);
  ImGui::BeginChild(id.c_str(), ImVec2(0, 0), false);
  content();
  ImGui::EndChild();
  ImGui::EndChild();
}

} // namespace

void show_machine_details_body(float width, std::string_view title,
                               const std::function<void()>& details) {
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(width, 0));
  heading(title);
  ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
  const float most = std::max(ImGui::GetMainViewport()->Size.y - 110, 0.0f);
  ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(width, most));
  ImGui::BeginChild("machine-details", ImVec2(width, 0), false, ImGuiWindowFlags_AlwaysAutoResize);
  details();
  ImGui::EndChild();
  ImGui::EndGroup();
}

void show_help_columns(float height, int chosen_topic, const std::function<void()>& topics,
                       const std::function<void()>& text) {
  scroll_column("help-topics-column", "help-topics", 200, height, topics);
  ImGui::SameLine(0, 14);
  scroll_column("help-text-column", fmt::format("help-text-{}", chosen_topic), 0, height, text);
}

void show_release_notes_columns(float height, std::size_t chosen,
                                std::span<const ReleaseNotes> releases,
                                const std::function<void()>& release_list) {
  scroll_column("releases-column", "releases", 220, height, release_list);
  ImGui::SameLine(0, 14);
  scroll_column("release-column", fmt::format("release-{}", chosen), 0, height, [&] {
    if (chosen < releases.size()) {
      show_release_notes(releases[chosen]);
    }
  });
}

ScreenCardAction show_screen_connect_card(float width, bool busy, std::string_view title,
                                          const std::optional<std::string>& detail) {
  ScreenCardAction action = ScreenCardAction::None;
  const float card = std::max(width - 34, 0.0f);
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 10));
  ImGui::Dummy(ImVec2(card, 0));
  if (busy) {
    add_spinner(22, ACCENT);
  } else {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(24, 24));
    paint_icon(*ImGui::GetWindowDrawList(), at, ImVec2(at.x + 24, at.y + 24), IconKind::Warning,
               RED);
  }
  ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + card);
  heading(title);
  if (detail) {
    ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(MUTED));
    ImGui::TextUnformatted(detail->c_str());
    ImGui::PopStyleColor();
  }
  ImGui::PopTextWrapPos();
  if (!busy) {
    ImGui::BeginChild("screen-card-buttons", ImVec2(170, 32), false, ImGuiWindowFlags_NoScrollbar);
    if (add_filled_button(IconKind::Refresh, "Try again", PRIMARY_BUTTON).clicked) {
      action = ScreenCardAction::TryAgain;
    }
    ImGui::SameLine();
    if (add_filled_button(NO_ICON, CLOSE, SECONDARY_BUTTON).clicked) {
      action = ScreenCardAction::Close;
    }
    ImGui::EndChild();
  }
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  return action;
}

OfferDecision show_offer_buttons(bool decision_running, bool admins_sign_rules) {
  OfferDecision decision = OfferDecision::None;
  ImGui::BeginDisabled(decision_running || !admins_sign_rules);
  if (add_filled_button(NO_ICON, APPROVE, PRIMARY_BUTTON).clicked) {
    decision = OfferDecision::Approve;
  }
  ImGui::EndDisabled();
  ImGui::SameLine();
  ImGui::BeginDisabled(decision_running);
  if (add_filled_button(NO_ICON, REFUSE, SECONDARY_BUTTON).clicked) {
    decision = OfferDecision::Refuse;
  }
  ImGui::EndDisabled();
  return decision;
}

} // namespace quorvel::desktop::kit

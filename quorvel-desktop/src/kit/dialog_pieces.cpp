#include "quorvel/desktop/kit/dialog_pieces.h"

#include "quorvel/desktop/kit/buttons.h"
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
  const char* id = "machine-details";
  ImGui::BeginChild(id, ImVec2(width, detail::child_height_up_to(id, most)));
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

void show_problem_report_preview(std::string_view report) {
  const char* id = "problem-report-preview";
  ImGui::BeginChild(id, ImVec2(0, detail::child_height_up_to(id, PROBLEM_REPORT_PREVIEW_HEIGHT)));
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(report.data(), report.data() + report.size());
  ImGui::PopTextWrapPos();
  ImGui::EndChild();
}

void show_log_view(std::string_view machine, float max_height, const std::function<void()>& lines) {
  const std::string id = fmt::format("log-{}", machine);
  ImGui::BeginChild(id.c_str(), ImVec2(0, detail::child_height_up_to(id.c_str(), max_height)));
  lines();
  ImGui::EndChild();
}

namespace {

template <class Offer>
void start_decision(std::optional<StartedAction>& slot, const OfferContext<Offer>& context,
                    const Offer& offer, OfferDecision choice) {
  if (!context.decide || choice == OfferDecision::None) {
    return;
  }
  replace_action(slot, start_action(context.runner.executor, (*context.decide)(choice, offer),
                                    context.runner.repaint));
}

template <class Offer>
void show_decision_buttons(const Offer& offer, std::optional<StartedAction>& slot,
                           const OfferContext<Offer>& context, bool admins_sign_rules) {
  const OfferDecision choice = show_offer_buttons(slot.has_value(), admins_sign_rules);
  start_decision(slot, context, offer, choice);
}

} // namespace

void start_subnet_decision(std::optional<StartedAction>& slot,
                           const OfferContext<SubnetOffer>& context, const SubnetOffer& offer,
                           OfferDecision choice) {
  start_decision(slot, context, offer, choice);
}

void start_exit_decision(std::optional<StartedAction>& slot, const OfferContext<ExitOffer>& context,
                         const ExitOffer& offer, OfferDecision choice) {
  start_decision(slot, context, offer, choice);
}

void show_subnet_offer_buttons(const SubnetOffer& offer, std::optional<StartedAction>& slot,
                               const OfferContext<SubnetOffer>& context, bool admins_sign_rules) {
  show_decision_buttons(offer, slot, context, admins_sign_rules);
}

void show_exit_offer_buttons(const ExitOffer& offer, std::optional<StartedAction>& slot,
                             const OfferContext<ExitOffer>& context, bool admins_sign_rules) {
  show_decision_buttons(offer, slot, context, admins_sign_rules);
}

void show_create_ticket_row(TicketCreation& state, const ActionRunner& runner,
                            const std::optional<CreateTicket>& create) {
  ImGui::BeginDisabled(state.slot.has_value());
  const bool clicked = add_filled_button(NO_ICON, CREATE_TICKET, PRIMARY_BUTTON).clicked;
  ImGui::EndDisabled();
  if (clicked && create) {
    state.error.reset();
    replace_action(state.slot,
                   start_action(runner.executor, (*create)(state.reusable), runner.repaint));
  }
  if (state.slot) {
    ImGui::SameLine();
    add_spinner(ImGui::GetFrameHeight(), ACCENT);
  }
  if (add_accent_text_button(ADD_BY_ID_INSTEAD).clicked) {
    state.add_by_id = true;
  }
}

} // namespace quorvel::desktop::kit

#include "quorvel/desktop/kit/page_pieces.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "control.h"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quorvel::desktop::kit {

namespace {

void selectable_label(std::string_view text, Colour colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(colour));
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

} // namespace

void add_spinner(float size, Colour colour) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  const float radius = size / 2 - 2;
  const ImVec2 centre(at.x + size / 2, at.y + size / 2);
  const auto start = static_cast<float>(ImGui::GetTime() * 2 * std::numbers::pi);
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  painter.PathArcTo(centre, radius, start, start + std::numbers::pi_v<float> * 1.5f, 24);
  painter.PathStroke(to_imgui(colour), ImDrawFlags_None, 2.0f);
  kit_context().requests().repaint_now = true;
}

float update_bar_width(float available) {
  return std::min(std::max(available - 200, 80.0f), 320.0f);
}

std::string update_progress_label(const UpdateProgress& progress) {
  return fmt::format("{}: {}", progress.device,
                     progress.fraction ? DOWNLOADING : std::string_view(progress.status));
}

void show_update_progress_line(const UpdateProgress& progress, float available) {
  const float width = update_bar_width(available);
  // The bar sits on the middle of the text line.
  const float line = ImGui::GetTextLineHeight();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + (line - PROGRESS_BAR_HEIGHT) / 2));
  add_progress_bar(width, progress.fraction, update_progress_label(progress));
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, at.y));
  selectable_label(progress.status, TEXT);
}

void show_version_wait_line() {
  add_spinner(ImGui::GetTextLineHeight(), MUTED);
  ImGui::SameLine();
  selectable_label(ASKING_FOR_VERSIONS, MUTED);
}

float empty_state_top_space(float available_height) {
  const float space = std::clamp(available_height * 0.22f, 24.0f, 160.0f);
  return std::round(space * 32) / 32;
}

namespace {

// Puts the cursor where an item `width` wide sits centred in the column from `left`.
void centre_next(float left, float column, float width) {
  ImGui::SetCursorScreenPos(
      ImVec2(left + std::max((column - width) / 2, 0.0f), ImGui::GetCursorScreenPos().y));
}

// A centred text; one too wide for the column wraps in it from its left edge.
void centred_label(std::string_view text, Colour colour, FontKey font, float left, float column) {
  centre_next(left, column, measure_text(text, font).x);
  ImGui::PushFont(kit_context().fonts().find(font).font);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + column - (ImGui::GetCursorScreenPos().x - left));
  selectable_label(text, colour);
  ImGui::PopTextWrapPos();
  ImGui::PopFont();
}

} // namespace

void show_empty_state(IconKind icon, std::string_view title, std::string_view sentence,
                      const std::function<void()>& actions) {
  KitContext& kit = kit_context();
  // The layout's item spacing is part of the space, so the disc starts exactly that far down.
  const float space = empty_state_top_space(ImGui::GetContentRegionAvail().y);
  ImGui::Dummy(ImVec2(0, std::max(space - ImGui::GetStyle().ItemSpacing.y, 0.0f)));
  const float left = ImGui::GetCursorScreenPos().x;
  const float column = std::max(ImGui::GetContentRegionAvail().x, 0.0f);
  ImGui::BeginGroup();
  centre_next(left, column, 64);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(64, 64));
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  painter.AddCircleFilled(ImVec2(at.x + 32, at.y + 32), 32, to_imgui(shade(ACCENT, TINT)), 48);
  paint_icon(painter, ImVec2(at.x + 18, at.y + 18), ImVec2(at.x + 46, at.y + 46), icon, ACCENT);
  ImGui::Dummy(ImVec2(0, 8));
  centred_label(title, TEXT, HEADING_FONT, left, column);
  centred_label(sentence, MUTED, BODY_FONT, left, column);
  ImGui::Dummy(ImVec2(0, 14));
  // The actions' width is known once they are drawn: they are centred by the width of the last
  // frame, and the first look at it is thrown away, as the page header does.
  const ImGuiID id = combine_id(ImGui::GetID("empty-state-actions"), title);
  const float* known = kit.memory().get<float>(id);
  centre_next(left, column, known != nullptr ? *known : 0.0f);
  ImGui::BeginGroup();
  ImGui::PushItemWidth(376);
  actions();
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  // Kept in whole points: where the actions start moves their measured width by float noise.
  const float measured = std::round(ImGui::GetItemRectSize().x);
  if (known == nullptr || *known != measured) {
    kit.memory().set(id, measured);
    if (known == nullptr && measured > 0) {
      kit.requests().rerun_reason = std::string(EMPTY_STATE_LEARNED_WIDTH);
    } else if (known != nullptr) {
      kit.requests().repaint_now = true;
    }
  }
  ImGui::Dummy(ImVec2(0, 10));
  ImGui::EndGroup();
}

void show_all_again_action(bool& show_all) {
  show_all |= add_filled_button(NO_ICON, SHOW_ALL_AGAIN, SECONDARY_BUTTON).clicked;
}

void show_toast_body(std::string_view text, Colour colour) {
  ImGui::BeginGroup();
  const float width = std::max(ImGui::GetContentRegionAvail().x, TOAST_MIN_WIDTH);
  ImGui::Dummy(ImVec2(width, 0));
  add_status_dot(colour);
  ImGui::SameLine();
  ImGui::PushTextWrapPos(ImGui::GetCursorPos().x +
                         std::max(width - 12 - ImGui::GetStyle().ItemSpacing.x, 0.0f));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
}

void show_rail_scroll(const std::function<void()>& entries) {
  ImGui::BeginChild("page-rail", ImVec2(0, 0), false, ImGuiWindowFlags_None);
  entries();
  ImGui::EndChild();
}

} // namespace quorvel::desktop::kit

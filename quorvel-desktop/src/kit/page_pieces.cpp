#include "quorvel/desktop/kit/page_pieces.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/settings_rows.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "control.h"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quorvel::desktop::kit {

namespace {

// Runs `body` in a column `width` wide: a table's one cell bounds what is drawn in it, and the
// rows that take the available width take that column's.
void in_column(const char* id, float width, const std::function<void()>& body) {
  const float inner = std::max(width, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(0, 0));
  if (ImGui::BeginTable(id, 1, ImGuiTableFlags_None, ImVec2(inner, 0))) {
    ImGui::TableSetupColumn("body", ImGuiTableColumnFlags_WidthFixed, inner);
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    body();
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

// A card at the cursor, `width` wide or, without one, as large as `body`; the frame is painted
// behind the body once its size is known.
void show_card(const char* id, float margin, std::optional<float> width,
               const std::function<void()>& body) {
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  // A splitter of its own: the dialogs and tables around the card split theirs.
  ImDrawListSplitter layers;
  layers.Split(&painter, 2);
  layers.SetCurrentChannel(&painter, 1);
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float inset = margin + CARD_STROKE_WIDTH;
  ImGui::SetCursorScreenPos(ImVec2(top.x + inset, top.y + inset));
  if (width) {
    in_column(id, *width - 2 * inset, body);
  } else {
    ImGui::BeginGroup();
    body();
    ImGui::EndGroup();
  }
  const ImVec2 content = ImGui::GetItemRectMax();
  const ImVec2 bottom(width ? top.x + *width : content.x + inset, content.y + inset);
  layers.SetCurrentChannel(&painter, 0);
  painter.AddRectFilled(top, bottom, to_imgui(CARD_FILL), CARD_ROUNDING);
  painter.AddRect(top, bottom, to_imgui(CARD_STROKE), CARD_ROUNDING, ImDrawFlags_None,
                  CARD_STROKE_WIDTH);
  layers.Merge(&painter);
  ImGui::SetCursorScreenPos(top);
  ImGui::Dummy(ImVec2(bottom.x - top.x, bottom.y - top.y));
}

// The header of a section card: the title and under it the description, and the action's
// button at the top right.
void show_section_header(std::string_view title, std::optional<std::string_view> description,
                         const std::optional<SectionAction>& action) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float available = std::max(ImGui::GetContentRegionAvail().x, 0.0f);
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float button = action ? measure_text(action->label, BUTTON_FONT).x + 26 : 0.0f;
  const float texts = std::max(available - (action ? button + spacing : 0.0f), 1.0f);
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + texts);
  ImGui::PushFont(kit_context().fonts().find(HEADING_FONT).font);
  ImGui::TextUnformatted(title.data(), title.data() + title.size());
  ImGui::PopFont();
  if (description) {
    ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(MUTED));
    ImGui::TextUnformatted(description->data(), description->data() + description->size());
    ImGui::PopStyleColor();
  }
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  float bottom = ImGui::GetItemRectMax().y;
  if (action) {
    ImGui::SetCursorScreenPos(ImVec2(start.x + available - button, start.y));
    if (add_filled_button(NO_ICON, action->label, SECONDARY_BUTTON).clicked && action->act) {
      action->act();
    }
    bottom = std::max(bottom, ImGui::GetItemRectMax().y);
  }
  ImGui::SetCursorScreenPos(ImVec2(start.x, bottom));
  ImGui::Dummy(ImVec2(0, 0));
}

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
  // ImGui reads a text without an end pointer up to a NUL, and an empty view may hold none.
  if (text.data() == nullptr) {
    text = "";
  }
  centre_next(left, column, measure_text(text, font).x);
  ImGui::PushFont(kit_context().fonts().find(font).font);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + column - (ImGui::GetCursorScreenPos().x - left));
  selectable_label(text, colour);
  ImGui::PopTextWrapPos();
  ImGui::PopFont();
}

void show_empty_state_content(IconKind icon, std::string_view title, std::string_view sentence,
                              const std::function<void()>& actions) {
  KitContext& kit = kit_context();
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

} // namespace

void centre_next_in_panel(float width) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float column = std::max(ImGui::GetContentRegionAvail().x, 0.0f);
  ImGui::SetCursorScreenPos(ImVec2(at.x + std::max((column - width) / 2, 0.0f), at.y));
}

void add_centred_label(std::string_view text, Colour colour, FontKey font) {
  const float left = ImGui::GetCursorScreenPos().x;
  const float column = std::max(ImGui::GetContentRegionAvail().x, 0.0f);
  centred_label(text, colour, font, left, column);
}

void show_centred_panel(IconKind icon, std::string_view title, std::string_view detail,
                        const CentredPanelContent& content) {
  // The layout's item spacing is part of the gap, so the content starts exactly that far down.
  const float gap = empty_state_top_space(ImGui::GetContentRegionAvail().y);
  ImGui::Dummy(ImVec2(0, std::max(gap - ImGui::GetStyle().ItemSpacing.y, 0.0f)));
  // A group keeps every line of the content starting at the panel's left, so each item is
  // centred from there across the panel's width.
  ImGui::PushID("centred-panel");
  ImGui::BeginGroup();
  content(icon, title, detail);
  ImGui::EndGroup();
  ImGui::PopID();
}

void show_empty_state(IconKind icon, std::string_view title, std::string_view sentence,
                      const std::function<void()>& actions) {
  show_centred_panel(icon, title, sentence,
                     [&](IconKind shown, std::string_view heading, std::string_view line) {
                       show_empty_state_content(shown, heading, line, actions);
                     });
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

void show_rail_scroll(const std::function<void()>& entries, float foot) {
  // A negative height is ImGui's "all but this much"; 0 would be the whole rest.
  const float height = foot > 0 ? -foot : 0.0f;
  ImGui::BeginChild("page-rail", ImVec2(0, height), false, ImGuiWindowFlags_None);
  entries();
  ImGui::EndChild();
}

void show_section_card(std::string_view title, std::optional<std::string_view> description,
                       const std::optional<SectionAction>& action,
                       const std::function<void()>& content) {
  ImGui::PushID(title.data(), title.data() + title.size());
  show_card("section", CARD_MARGIN, std::max(ImGui::GetContentRegionAvail().x, 0.0f), [&] {
    show_section_header(title, description, action);
    content();
  });
  ImGui::PopID();
  // The space is the card's own, whatever the layout's spacing is.
  const ImVec2 below = ImGui::GetItemRectMax();
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetItemRectMin().x, below.y));
  ImGui::Dummy(ImVec2(0, std::max(SPACE_AFTER_SECTION - ImGui::GetStyle().ItemSpacing.y, 0.0f)));
}

void show_page_card(const std::function<void()>& body) {
  const float width =
      std::min(std::max(ImGui::GetContentRegionAvail().x, 0.0f), PAGE_CARD_MOST_WIDTH);
  show_card("page-card", CARD_MARGIN, width, body);
}

void show_plain_card(float margin, const std::function<void()>& body) {
  show_card("plain-card", margin, std::nullopt, body);
}

void show_card_row(std::size_t count, float card_width,
                   const std::function<void(std::size_t)>& item) {
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                      ImVec2(CARD_ROW_SPACING, ImGui::GetStyle().ItemSpacing.y));
  ImGui::BeginGroup();
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      ImGui::SameLine();
      if (ImGui::GetCursorScreenPos().x + card_width > right) {
        ImGui::NewLine();
      }
    }
    ImGui::PushID(static_cast<int>(i));
    show_card("card", CARD_MARGIN, card_width, [&] { item(i); });
    ImGui::PopID();
  }
  ImGui::EndGroup();
  ImGui::PopStyleVar();
}

namespace {

void paint_divider(float width) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, 1));
  ImGui::GetWindowDrawList()->AddRectFilled(at, ImVec2(at.x + width, at.y + 1), to_imgui(DIVIDER));
}

} // namespace

void show_divided_list(std::size_t count, ImVec2 margins,
                       const std::function<void(std::size_t)>& row) {
  if (count == 0) {
    return;
  }
  const float width = std::max(ImGui::GetContentRegionAvail().x, 0.0f);
  const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(spacing.x, 0));
  ImGui::BeginGroup();
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      paint_divider(width);
    }
    ImGui::PushID(static_cast<int>(i));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(at.x + margins.x, at.y + margins.y));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, spacing);
    in_column("row", width - 2 * margins.x, [&] { row(i); });
    ImGui::PopStyleVar();
    const float bottom = ImGui::GetItemRectMax().y + margins.y;
    ImGui::SetCursorScreenPos(at);
    ImGui::Dummy(ImVec2(width, bottom - at.y));
    ImGui::PopID();
  }
  ImGui::EndGroup();
  ImGui::PopStyleVar();
}

void show_list_divider(std::size_t index) {
  if (index > 0) {
    paint_divider(std::max(ImGui::GetContentRegionAvail().x, 0.0f));
  }
}

} // namespace quorvel::desktop::kit

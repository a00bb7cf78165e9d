/*
 * Draws the rows and card bodies of settings pages. In the list and setting rows the texts go into
 * a group of fixed width on the left, the controls are placed by screen position against the right
 * edge, and the cursor is then put back at the left under the taller of the two. Page rows wrap
 * list rows and remember their height in the window's storage, so that rows out of view can be
 * replaced by empty space. Clicks are reported to the caller, who does the removing or adding.
 */
#include "quorvel/desktop/kit/settings_rows.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/copy_feedback.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/kit/text_layout.h"
#include "quorvel/desktop/kit/value_label.h"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>

namespace quorvel::desktop::kit {

bool show_settings_list_row_actions(std::string_view text, const std::optional<Badge>& badge,
                                    float right) {
  const ImGuiStyle& style = ImGui::GetStyle();
  // ImGui lays out from the left, so the group's width has to be known before anything is drawn:
  // two buttons and the gap between them, then for a badge its text, 16 of padding and one more
  // gap. A control added below must be added to this sum too, or the group no longer ends at
  // `right`.
  float width = 2 * ICON_BUTTON_SIDE + style.ItemSpacing.x;
  if (badge) {
    width += measure_text(badge->text, BADGE_FONT).x + 16 + style.ItemSpacing.x;
  }
  // Laid out left to right from where the group must start to end at `right`: badge, copy,
  // remove, so that remove sits at the right edge.
  ImGui::SetCursorScreenPos(ImVec2(right - width, ImGui::GetCursorScreenPos().y));
  ImGui::BeginGroup();
  if (badge) {
    const float badge_height = measure_text(badge->text, BADGE_FONT).y + 6;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Centres the badge on the buttons: with buttons 28 high and a badge 20 high it starts 4
    // lower.
    ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + (ICON_BUTTON_SIDE - badge_height) / 2));
    add_pill_badge(badge->text, badge->colour);
    ImGui::SameLine();
    // SameLine returns to the badge's lowered line, so the y from before is put back for the
    // buttons.
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, at.y));
  }
  add_copy_button(text, text);
  ImGui::SameLine();
  const bool removed = add_icon_button(IconKind::Trash, fmt::format(REMOVE_ENTRY, text)).clicked;
  ImGui::EndGroup();
  return removed;
}

bool show_settings_list_row(std::string_view text, std::string_view kind,
                            const std::optional<Badge>& badge) {
  ImGui::PushID(text.data(), text.data() + text.size());
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float available = std::max(ImGui::GetContentRegionAvail().x, 0.0f);
  const float right = start.x + available;
  // A line narrower than the controls' share leaves the texts no room, never a negative one.
  const float block =
      std::max(available - (badge ? LIST_ROW_CONTROLS_WITH_BADGE : LIST_ROW_CONTROLS), 0.0f);
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2));
  // Gives the group its full width even when both texts are short.
  ImGui::Dummy(ImVec2(block, 0));
  // With no room no wrap position is pushed; the pop below tests the same condition to keep
  // ImGui's stack balanced.
  if (block > 0) {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + block);
  }
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (!kind.empty()) {
    ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(MUTED));
    ImGui::TextUnformatted(kind.data(), kind.data() + kind.size());
    ImGui::PopStyleColor();
  }
  if (block > 0) {
    ImGui::PopTextWrapPos();
  }
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  // Read straight after EndGroup, when the last item is the whole text group. A short text still
  // gets the minimum height, a wrapped one makes the row taller.
  const float bottom = std::max(ImGui::GetItemRectMax().y, start.y + LIST_ROW_MIN_HEIGHT);
  // The controls sit on the middle of the row.
  ImGui::SetCursorScreenPos(ImVec2(start.x, (start.y + bottom - ICON_BUTTON_SIDE) / 2));
  const bool removed = show_settings_list_row_actions(text, badge, right);
  const float row_bottom = std::max(bottom, ImGui::GetItemRectMax().y);
  // Drawing the controls left the cursor in the middle of the row. It goes back to the left edge
  // at the row's bottom, and the empty item makes ImGui count that position in the size of the
  // window or group around it.
  ImGui::SetCursorScreenPos(ImVec2(start.x, row_bottom));
  ImGui::Dummy(ImVec2(0, 0));
  ImGui::PopID();
  return removed;
}

void show_page_row_text(float width, std::string_view title, std::string_view description) {
  width = std::max(width, 0.0f);
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2));
  ImGui::PushID("row-text");
  // The two lines get ids 0 and 1, so a title and a description with the same text don't share
  // one.
  ImGui::PushID(0);
  // A title of its own height even when empty, so that the description stays on the second line.
  if (title.empty()) {
    ImGui::Dummy(ImVec2(width, measure_text(" ", BODY_FONT).y));
  } else {
    add_elided_label(title, width, BODY_FONT, TEXT);
  }
  ImGui::PopID();
  if (!description.empty()) {
    ImGui::PushID(1);
    add_elided_label(description, width, SMALL_FONT, MUTED);
    ImGui::PopID();
  }
  ImGui::PopID();
  ImGui::PopStyleVar();
  // Every line takes the column's whole width, so the group is exactly as wide.
  ImGui::EndGroup();
}

namespace {

// The window's memory of one row as it was drawn: its height and the width it was drawn in.
struct PageRowMemory {
  // Both fields are keys into the window's storage, not the measures themselves.
  ImGuiID height = 0;
  ImGuiID width = 0;
};

PageRowMemory page_row_memory(std::size_t index, std::string_view text, std::string_view kind,
                              const std::optional<Badge>& badge) {
  // Hashed here: ImGui reads an empty text id up to its first zero.
  const auto id_of = [](std::string_view piece) {
    const std::size_t hash = std::hash<std::string_view>{}(piece);
    // PushID takes an int, so the upper half of the hash is folded into the lower one instead of
    // being dropped.
    return static_cast<int>(static_cast<std::uint32_t>(hash ^ (hash >> 32)));
  };
  const std::string_view tag = badge ? std::string_view(badge->text) : std::string_view();
  // The index separates rows with equal texts. As the texts are part of the key, a row whose texts
  // change finds no stored height and is laid out afresh. The badge's colour is left out because
  // it has no effect on the height.
  for (const int id : {static_cast<int>(index), id_of(text), id_of(kind), id_of(tag)}) {
    ImGui::PushID(id);
  }
  const PageRowMemory memory{ImGui::GetID("page-row-height"), ImGui::GetID("page-row-width")};
  // One pop for each of the four ids pushed above; the two counts must change together.
  for (int i = 0; i < 4; ++i) {
    ImGui::PopID();
  }
  return memory;
}

} // namespace

bool add_page_row(std::size_t index, std::string_view text, std::string_view kind,
                  const std::optional<Badge>& badge) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // A row out of view that was drawn before with the same texts in the same width takes its
  // height without being laid out again: long lists cost a frame only the rows that show.
  const float width = std::max(ImGui::GetContentRegionAvail().x, 0.0f);
  ImGuiStorage& storage = *ImGui::GetStateStorage();
  const PageRowMemory memory = page_row_memory(index, text, kind, badge);
  const float height = storage.GetFloat(memory.height, 0);
  // A row never drawn reads height 0 and fails the first test, which also keeps the Dummy below
  // from getting a height of zero or less. The default width of -1 can't equal a real one, and a
  // changed width can wrap the texts differently, so it forces a new layout.
  if (height > ImGui::GetStyle().ItemSpacing.y && storage.GetFloat(memory.width, -1) == width &&
      !ImGui::IsRectVisible(ImVec2(width, height))) {
    // ImGui adds the item spacing after the Dummy, so it is taken off here: a stored height of 50
    // with a spacing of 8 gives an item 42 high and moves the cursor by 50.
    ImGui::Dummy(ImVec2(width, height - ImGui::GetStyle().ItemSpacing.y));
    return false;
  }
  if (index > 0) {
    show_list_divider(index);
    // Takes out the item spacing that follows the divider and leaves a gap of 2 instead.
    ImGui::SetCursorScreenPos(
        ImVec2(at.x, ImGui::GetCursorScreenPos().y + 2 - ImGui::GetStyle().ItemSpacing.y));
  } else {
    ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + 2));
  }
  const bool removed = show_settings_list_row(text, kind, badge);
  ImGui::Dummy(ImVec2(0, 2 - ImGui::GetStyle().ItemSpacing.y));
  // Measured from the row's first cursor position to the next row's, so it includes the divider,
  // the gaps and the trailing item spacing. Other code that skips rows must count the height the
  // same way.
  storage.SetFloat(memory.height, ImGui::GetCursorScreenPos().y - at.y);
  storage.SetFloat(memory.width, width);
  return removed;
}

// `clicked` is written only when there is a button; without one the caller's value stays, so it
// has to be set before the call.
void show_setting_row(std::string_view title, std::string_view description,
                      std::optional<std::string_view> button, bool& clicked) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float available = std::max(ImGui::GetContentRegionAvail().x, 0.0f);
  const float block = std::max(available - (button ? SETTING_ROW_BUTTON_SPACE : 0.0f), 0.0f);
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 3));
  ImGui::Dummy(ImVec2(block, 0));
  if (block > 0) {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + block);
  }
  ImGui::PushFont(kit_context().fonts().find(HEADING_FONT).font);
  ImGui::TextUnformatted(title.data(), title.data() + title.size());
  ImGui::PopFont();
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(MUTED));
  ImGui::TextUnformatted(description.data(), description.data() + description.size());
  ImGui::PopStyleColor();
  if (block > 0) {
    ImGui::PopTextWrapPos();
  }
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  float bottom = std::max(ImGui::GetItemRectMax().y, start.y + SETTING_ROW_MIN_HEIGHT);
  if (button) {
    // At the top of the rest of the line, against its right edge.
    const float width = measure_text(*button, BUTTON_FONT).x + 26 + 22;
    // A button wider than the space kept for it starts where the text block ends and runs past the
    // right edge, rather than covering the text. On a line of 400 with 120 kept, a button of 150
    // starts at 280, not at 250.
    ImGui::SetCursorScreenPos(
        ImVec2(std::max(start.x + available - width, start.x + block), start.y));
    clicked = add_filled_button(IconKind::Plus, *button, SECONDARY_BUTTON).clicked;
    bottom = std::max(bottom, ImGui::GetItemRectMax().y);
  }
  ImGui::SetCursorScreenPos(ImVec2(start.x, bottom));
  ImGui::Dummy(ImVec2(0, 0));
}

Response show_enabled_switch_row(bool enabled, std::string_view title, std::string_view description,
                                 bool on) {
  ImGui::BeginDisabled(!enabled);
  const Response response = add_switch_row(title, description, on);
  ImGui::EndDisabled();
  return response;
}

Response show_domain_line(std::string_view domain) {
  const FontChoice font = kit_context().fonts().find({FontFamily::Proportional, 16.0f});
  ImGui::PushFont(font.font);
  // Scales the font found to 16 units whatever size it was loaded in: a font of 32 under a global
  // scale of 1 gets 0.5. The scale belongs to the window, so it is set back before the copy button
  // is drawn.
  ImGui::SetWindowFontScale(16.0f / (font.font->FontSize * ImGui::GetIO().FontGlobalScale));
  ImGui::TextUnformatted(domain.data(), domain.data() + domain.size());
  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopFont();
  ImGui::SameLine();
  return add_copy_button(domain, "the domain");
}

void show_settings_card_body(const std::function<void()>& header) {
  ImGui::BeginGroup();
  // Claims the whole available width, so the body is that wide even when the header draws less.
  ImGui::Dummy(ImVec2(ImGui::GetContentRegionAvail().x, 0));
  header();
  ImGui::EndGroup();
}

void show_update_channel_card_body(const std::function<void()>& header,
                                   const std::function<void()>& picker,
                                   const std::optional<std::string>& error) {
  // The outer group makes header, picker and error note a single item for the caller's layout.
  ImGui::BeginGroup();
  show_settings_card_body(header);
  picker();
  if (error) {
    show_tinted_note(make_sentence(*error), RED);
  }
  ImGui::EndGroup();
}

} // namespace quorvel::desktop::kit

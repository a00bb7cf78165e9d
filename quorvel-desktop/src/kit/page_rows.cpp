/*
 * Draws the rows and cells that present people, devices, rules and settings. A person row runs
 * left to right: avatar, a text block that copies the email on a click, a role cell of fixed size,
 * and actions set against the right edge. The actions' width is known only after drawing, so it is
 * kept in the kit's memory and used by the next frame. Controls take their ids from emails, names
 * or text within the current ImGui ID scope, so repeated rows need distinct keys or a scope of
 * their own.
 */
#include "quorvel/desktop/kit/page_rows.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/copy_feedback.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/settings_rows.h"

#include "control.h"

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quorvel::desktop::kit {

using detail::add_control;
using detail::centre_of;

namespace {

constexpr FontKey FIRST_LINE_FONT{FontFamily::Semibold, 14.0f};
constexpr FontKey SECOND_LINE_FONT{FontFamily::Proportional, 13.0f};
// The two lines sit this far above and below the row's middle: with the middle at 100 they are
// centred on 90 and 110.
constexpr float LINE_OFFSET = 10.0f;
constexpr float YOU_BADGE_HALF_HEIGHT = 11.0f;

// Returns a view into the caller's text, so that text must outlive the result. For two blanks,
// "Ann" and one blank, first is 2 and the last kept index 4, giving a length of 3. Text of blanks
// alone has to leave early, since substr throws when started at npos.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view BLANKS = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

// Puts the cursor so that an item `height` high sits on the middle of a row from `top`, `row`
// high.
void centre_in_row(float top, float row, float height) {
  // Keeps x, so it can follow SameLine. A top of 100, a row of 44 and a height of 32 give y 106.
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top + (row - height) / 2));
}

// What a card button draws; disabled scopes fade it and keep its clicks.
Response add_card_button(bool enabled, bool compact, IconKind icon, std::string_view label) {
  ImGui::BeginDisabled(!enabled);
  const Response response =
      compact ? add_icon_button(icon, label) : add_filled_button(icon, label, SECONDARY_BUTTON);
  ImGui::EndDisabled();
  return response;
}

} // namespace

// A missing name and one made of blanks both count as no name, so callers fall back to the email
// in either case.
std::optional<std::string> shown_name(const PersonRowPerson& person) {
  if (!person.name) {
    return std::nullopt;
  }
  const std::string_view name = trimmed(*person.name);
  if (name.empty()) {
    return std::nullopt;
  }
  return std::string(name);
}

std::string person_row_label(const PersonRowPerson& person) {
  const std::optional<std::string> name = shown_name(person);
  return name ? fmt::format("{}, {}", *name, person.email) : person.email;
}

// 600 remaining gives 270, while 1000 stops at 420. With 300 the share would be 135, so the floor
// of 170 applies; below 170 the block is wider than the space that remains.
float person_text_block_width(float remaining) {
  return std::clamp(0.45f * remaining, 170.0f, 420.0f);
}

// The spacing is pushed before the group so that the gaps inside draw_person_row do not depend on
// the page's style. The group makes the whole row one item for whatever the caller lays out next.
void add_person_row(const PersonRowPerson& person, const PersonRowParts& parts) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
  ImGui::BeginGroup();
  draw_person_row(person, parts);
  ImGui::EndGroup();
  ImGui::PopStyleVar();
}

// The id is that of the row's text block, which draw_person_row also gives to paint_copied_pill,
// so copies from this menu and from a click are recorded under the same key.
void show_person_copy_menu(ImGuiID id, const PersonRowPerson& person) {
  if (add_menu_item(IconKind::Copy, COPY_EMAIL_ADDRESS, TEXT).clicked) {
    copy_text_and_remember(id, person.email);
  }
  if (const std::optional<std::string> name = shown_name(person)) {
    if (add_menu_item(IconKind::Copy, COPY_NAME, TEXT).clicked) {
      copy_text_and_remember(id, *name);
    }
  }
}

// top and row_right are read before anything is drawn, because each part moves the cursor. The
// parts are then placed vertically from top, whatever height the one before had.
void draw_person_row(const PersonRowPerson& person, const PersonRowParts& parts) {
  const std::optional<std::string> name = shown_name(person);
  const float top = ImGui::GetCursorScreenPos().y;
  const float row_right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;

  centre_in_row(top, PERSON_BLOCK_HEIGHT, PERSON_AVATAR_SIDE);
  add_avatar_tile(name ? *name : person.email, person.email, PERSON_AVATAR_SIDE);
  ImGui::SameLine();
  // With the item spacing of 8 from add_person_row, this makes the gap after the avatar 8 + 4 + 8
  // = 20.
  ImGui::Dummy(ImVec2(4, 0));
  ImGui::SameLine();

  const float width = person_text_block_width(ImGui::GetContentRegionAvail().x);
  centre_in_row(top, PERSON_BLOCK_HEIGHT, PERSON_BLOCK_HEIGHT);
  const ImGuiID id = combine_id(ImGui::GetID("person"), person.email);
  const auto [block, visible] = add_control(id, ImVec2(width, PERSON_BLOCK_HEIGHT));
  const std::string label = person_row_label(person);
  if (block.clicked) {
    copy_text_and_remember(id, person.email);
  }
  // The popup's name is the same in every row, so the block's id is pushed to tell the menus
  // apart. BeginPopupContextItem belongs to the last item submitted, which is why it comes before
  // the badge and the role cell.
  ImGui::PushID(static_cast<int>(id));
  if (ImGui::BeginPopupContextItem("person-menu")) {
    show_person_copy_menu(id, person);
    ImGui::EndPopup();
  }
  ImGui::PopID();
  // Only painting, the badge and the tooltip depend on visible; the click and the menu are handled
  // before it.
  if (visible) {
    ImDrawList& painter = *ImGui::GetWindowDrawList();
    detail::paint_focus_ring(painter, block);
    const float middle = centre_of(block).y;
    // Without a name the email is the single line and takes the middle; with one, the name moves
    // up to leave room for the email below.
    const float first_middle = name ? middle - LINE_OFFSET : middle;
    const TextRect first = paint_text_job(
        painter, block.min.x, first_middle, person.is_you ? width - YOU_BADGE_ROOM : width,
        name ? std::string_view(*name) : std::string_view(person.email), FIRST_LINE_FONT, TEXT);
    if (person.is_you) {
      const ImVec2 cursor = ImGui::GetCursorScreenPos();
      ImGui::SetCursorScreenPos(
          ImVec2(first.max.x + YOU_BADGE_GAP, first_middle - YOU_BADGE_HALF_HEIGHT));
      add_pill_badge(YOU, MUTED);
      ImGui::SetCursorScreenPos(cursor);
    }
    if (name) {
      paint_text_job(painter, block.min.x, middle + LINE_OFFSET, width, person.email,
                     SECOND_LINE_FONT, MUTED);
    }
    if (block.hovered) {
      const std::string hint = fmt::format(PERSON_ROW_HINT, label);
      ImGui::SetTooltip("%s", hint.c_str());
    }
  }
  paint_copied_pill(id, block.min.x, centre_of(block).y);

  ImGui::SameLine();
  centre_in_row(top, PERSON_BLOCK_HEIGHT, ROLE_CELL_HEIGHT);
  const ImVec2 role_at = ImGui::GetCursorScreenPos();
  ImGui::BeginGroup();
  // An empty std::function throws when called, so a row without a role cell skips the call but
  // still keeps its space.
  if (parts.role_cell) {
    parts.role_cell();
  }
  ImGui::EndGroup();
  // Going back and laying a fixed Dummy over the cell makes the space taken the same whether the
  // callback drew much, little or nothing.
  ImGui::SetCursorScreenPos(role_at);
  ImGui::Dummy(ImVec2(ROLE_CELL_WIDTH, ROLE_CELL_HEIGHT));

  // The actions end at the row's right end: they are placed by their width in the last frame.
  ImGui::SameLine();
  const ImGuiID actions_id = combine_id(ImGui::GetID("person-actions"), person.email);
  const float* known = kit_context().memory().get<float>(actions_id);
  const float actions_width = known != nullptr ? *known : 0.0f;
  const float after_role = ImGui::GetCursorScreenPos().x;
  // With the right edge at 800 and a width of 120 the actions start at 680; if the role cell ends
  // at 700 they start there instead and run past the edge. In the first frame the width counts as
  // 0.
  ImGui::SetCursorScreenPos(ImVec2(std::max(after_role, row_right - actions_width), top));
  ImGui::BeginGroup();
  if (parts.actions) {
    parts.actions();
  }
  ImGui::EndGroup();
  // Rounding keeps float noise from asking for endless repaints: 119.98 and 120.02 both become
  // 120.
  const float measured = std::round(ImGui::GetItemRectSize().x);
  if (known == nullptr || *known != measured) {
    kit_context().memory().set(actions_id, measured);
    kit_context().requests().repaint_now = true;
  }
}

// The id comes from key alone, so a changed display text leaves the tile's id as it was.
Response add_avatar_tile(std::string_view display, std::string_view key, float side) {
  const auto [response, visible] = add_control(combine_id(ImGui::GetID("avatar"), key),
                                               ImVec2(side, side), detail::Sense::Hover);
  if (visible) {
    paint_avatar(*ImGui::GetWindowDrawList(), response.min, response.max, display, key);
  }
  return response;
}

// 500 free gives 160; from 750 on the cell stays at 240. There is no lower limit.
float access_person_cell_width(float free_width) {
  return std::min(0.32f * free_width, 240.0f);
}

std::string access_person_subtitle(const AccessPerson& person) {
  if (!person.is_you) {
    return person.subtitle;
  }
  return person.subtitle.empty() ? std::string(YOU) : fmt::format(YOU_AND, person.subtitle);
}

// The child's name is fixed, so the display name tells the cells apart; two equal names in one ID
// scope would draw into the same child. EndChild is due whatever BeginChild returns.
void access_person_cell(float width, const AccessPerson& person) {
  ImGui::PushID(person.display.c_str());
  ImGui::BeginChild("access-person", ImVec2(width, ACCESS_CELL_HEIGHT), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
  draw_access_person(person);
  ImGui::EndChild();
  ImGui::PopID();
}

void draw_access_person(const AccessPerson& person) {
  const float top = ImGui::GetCursorScreenPos().y;
  centre_in_row(top, ACCESS_CELL_HEIGHT, ACCESS_AVATAR_SIDE);
  // A holder without an email gets a terminal icon on a disc, and its id comes from the display
  // name instead.
  if (person.email) {
    add_avatar_tile(person.display, *person.email, ACCESS_AVATAR_SIDE);
  } else {
    const auto [square, visible] =
        add_control(combine_id(ImGui::GetID("holder"), person.display),
                    ImVec2(ACCESS_AVATAR_SIDE, ACCESS_AVATAR_SIDE), detail::Sense::Hover);
    if (visible) {
      ImDrawList& painter = *ImGui::GetWindowDrawList();
      painter.AddCircleFilled(centre_of(square), ACCESS_AVATAR_SIDE / 2, to_imgui(SURFACE), 32);
      paint_icon(painter, ImVec2(square.min.x + 8, square.min.y + 8),
                 ImVec2(square.max.x - 8, square.max.y - 8), IconKind::Terminal, MUTED);
    }
  }
  ImGui::SameLine();
  centre_in_row(top, ACCESS_CELL_HEIGHT, ACCESS_CELL_HEIGHT);
  draw_two_line_item(person.display, access_person_subtitle(person));
}

void https_setting_row(HttpsSettingRow& row) {
  // The row reports a click only in the frame it happened, also when it has no button.
  row.clicked = false;
  // The view points into row.button without copying it, so the row must stay unchanged until
  // show_setting_row returns.
  const std::optional<std::string_view> button =
      row.button ? std::optional<std::string_view>(*row.button) : std::nullopt;
  show_setting_row(row.title, row.description, button, row.clicked);
}

Response add_card_files_button(bool enabled, bool compact) {
  return add_card_button(enabled, compact, IconKind::Folder, CARD_FILES);
}

Response add_card_terminal_button(bool enabled, bool compact) {
  return add_card_button(enabled, compact, IconKind::Terminal, CARD_TERMINAL);
}

// The index keeps equal controls in different rows apart. ImGui state therefore follows the
// position, not the device, when the list is reordered.
void device_row_scope(std::size_t index, const std::function<void()>& row) {
  ImGui::PushID(static_cast<int>(index));
  row();
  ImGui::PopID();
}

void draw_rule_summary(const RuleSummary& summary) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2));
  ImGui::BeginGroup();
  add_laid_out_label(summary.sentence);
  const std::string line = fmt::format(RULE_LINE, summary.number, summary.short_text);
  const LaidOutText laid = layout_elided_text(line, SMALL_FONT, summary.muted ? MUTED : AMBER,
                                              std::max(summary.width, 0.0f));
  // The item is at least as wide as its text: a width of 100 with 80 of text gives 100, and a
  // negative width gives the text's own.
  const auto [response, visible] =
      add_control(combine_id(ImGui::GetID("rule-line"), line),
                  ImVec2(std::max(summary.width, laid.size.x), laid.size.y), detail::Sense::Hover);
  if (visible) {
    paint_text(*ImGui::GetWindowDrawList(), response.min, laid);
  }
  ImGui::EndGroup();
  ImGui::PopStyleVar();
}

// As the fraction is 0, round gives 0 units and finite corners come back as cell_min: a cell from
// 10.3 to 18.3 with unit 0.5 gives 10.3. The start itself is not rounded to the unit.
ImVec2 cell_top_left(ImVec2 cell_min, ImVec2 cell_max, float unit) {
  // Snapped as every corner of the glyph painter is: on each axis the fraction (0 here) of the
  // extent in whole units. Without a positive unit there is nothing to snap to, and dividing by
  // it would give no point at all.
  auto snapped = [unit](float start, float extent) {
    // Written as a negation so that a NaN unit also returns start, since NaN > 0 is false.
    if (!(unit > 0)) {
      return start;
    }
    return start + std::round(0.0f * extent / unit) * unit;
  };
  return {snapped(cell_min.x, cell_max.x - cell_min.x),
          snapped(cell_min.y, cell_max.y - cell_min.y)};
}

} // namespace quorvel::desktop::kit

/*
 * Shows a pane's shell notice in one of two forms: a banner along the bottom edge once the shell
 * has produced output, or a card centred in the pane's body. shell_notice decides whether there is
 * anything to show, and a banner height of zero selects the card. Both forms paint into the
 * current window's draw list and hand the caller's action list on to their buttons. The card's
 * rectangle and the banner's height come from functions of their own, which the drawing uses too.
 */
#include "quorvel/desktop/pane/pane_notice.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/text_layout.h"
#include "quorvel/desktop/pane/pane_header.h"
#include "quorvel/desktop/pane/pane_ids.h"
#include "quorvel/desktop/pane/shell_notice.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <string>

namespace quorvel::desktop {

namespace {

constexpr float BANNER_TINT = 0.07f;
constexpr float BANNER_BAND = 0.6f;
constexpr float BANNER_INSET_X = 14;
constexpr float BANNER_INSET_Y = 8;
constexpr float BANNER_ROW_HEIGHT = 32;
// What a wide banner's first row leaves at its right for the buttons.
constexpr float BANNER_BUTTONS_ROOM = 260;
// Where a narrow banner's second row starts, below the content's top.
constexpr float BANNER_SECOND_ROW = 38;
constexpr float BANNER_SPINNER = 16;
constexpr float BANNER_DOT = 12;
constexpr float BANNER_DETAIL_GAP = 10;
constexpr kit::FontKey BANNER_FONT{kit::FontFamily::Proportional, 14};

constexpr float CARD_MOST_WIDTH = 440;
// The card leaves this much of the pane's width free.
constexpr float CARD_WIDTH_LEFT = 32;
constexpr float STARTING_CARD_HEIGHT = 70;
constexpr float CARD_HEIGHT = 190;
constexpr float CARD_SPINNER = 22;
constexpr float CARD_SPINNER_GAP = 4;
constexpr float CARD_BUTTONS_GAP = 8;

bool shell_running(const ShellStatus& status) {
  return std::holds_alternative<shell_status::Running>(status);
}

// The width the notice buttons take side by side with `label` first.
float notice_buttons_width(std::string_view label) {
  // Each label's width gets 26 added, with one item spacing between the two: labels of 100 and 80
  // with a spacing of 8 give 240. A total above BANNER_BUTTONS_ROOM would make the buttons of a
  // wide banner run into its text.
  return kit::measure_text(label, kit::BUTTON_FONT).x + 26 + ImGui::GetStyle().ItemSpacing.x +
         kit::measure_text(CLOSE_PANE, kit::BUTTON_FONT).x + 26;
}

bool pointer_over(ImVec2 min, ImVec2 max) {
  // The rectangle is cut to the current clip area, so a call made inside a clip counts just the
  // visible part. The banner relies on this for its title.
  return ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
         ImGui::IsMouseHoveringRect(min, max);
}

// Takes the bottom `height` pixels of the pane. A wide banner puts everything in one row, while a
// narrow one uses a second row for either the detail or the buttons.
void show_banner(const PaneNotice& notice, const PaneView& view, float height,
                 std::vector<PaneAction>& actions) {
  const float x0 = view.rect.min_x;
  const float x1 = view.rect.max_x;
  const float y1 = view.rect.max_y;
  const float top = y1 - height;
  const bool narrow = x1 - x0 < NARROW_PANE_WIDTH;
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  // The tint is very faint, so it goes over a panel fill and not straight onto what lies beneath.
  painter.AddRectFilled(ImVec2(x0, top), ImVec2(x1, y1), kit::to_imgui(kit::PANEL));
  painter.AddRectFilled(ImVec2(x0, top), ImVec2(x1, y1),
                        kit::to_imgui(kit::shade(notice.colour, BANNER_TINT)));
  painter.AddRectFilled(ImVec2(x0, top), ImVec2(x1, top + 1),
                        kit::to_imgui(kit::shade(notice.colour, BANNER_BAND)));

  const float left = x0 + BANNER_INSET_X;
  const float right = x1 - BANNER_INSET_X;
  const float content_top = top + BANNER_INSET_Y;
  // In a wide pane from 0 to 800 the right inset is at 786, and the row ends at 526 to leave room
  // for buttons. A busy notice has no buttons and keeps the full 786. The lower limit stops the
  // row from ending before it starts.
  const float row_right =
      narrow || notice.busy ? right : std::max(right - BANNER_BUTTONS_ROOM, left);
  const float middle = content_top + BANNER_ROW_HEIGHT / 2;

  ImGui::PushID("notice");
  ImGui::PushClipRect(ImVec2(left, content_top), ImVec2(row_right, content_top + BANNER_ROW_HEIGHT),
                      true);
  float x = left;
  if (notice.busy) {
    ImGui::SetCursorScreenPos(ImVec2(x, middle - BANNER_SPINNER / 2));
    kit::add_spinner(BANNER_SPINNER, notice.colour);
    x += BANNER_SPINNER;
  } else {
    ImGui::SetCursorScreenPos(ImVec2(x, middle - BANNER_DOT / 2));
    kit::add_status_dot(notice.colour);
    x += BANNER_DOT;
  }
  x += ImGui::GetStyle().ItemSpacing.x;
  const kit::TextRect title =
      kit::paint_text_job(painter, x, middle, row_right - x, notice.title, BANNER_FONT, kit::TEXT);
  // Gives access to a detail that is cut off or, in a narrow banner that is not busy, not painted
  // at all.
  if (!notice.detail.empty() && pointer_over(title.min, title.max)) {
    // The detail goes in as an argument, so a percent sign in it is not read as formatting.
    ImGui::SetTooltip("%s", notice.detail.c_str());
  }
  if (!narrow && !notice.detail.empty()) {
    // Starts where the painted title really ended, so the title has to be painted first.
    const float detail_left = title.max.x + BANNER_DETAIL_GAP;
    kit::paint_text_job(painter, detail_left, middle, row_right - detail_left, notice.detail,
                        BANNER_FONT, kit::MUTED);
  }
  ImGui::PopClipRect();
  ImGui::PopID();

  const float second_row = content_top + BANNER_SECOND_ROW;
  // The second row has one use at a time: the detail while busy, the buttons otherwise.
  if (narrow && notice.busy && !notice.detail.empty()) {
    ImGui::PushID("notice-detail");
    const float line = kit::measure_text(notice.detail, BANNER_FONT).y;
    kit::paint_text_job(painter, left, second_row + line / 2, right - left, notice.detail,
                        BANNER_FONT, kit::MUTED);
    ImGui::PopID();
  }
  if (!notice.busy) {
    ImGui::PushID("notice-buttons");
    ImGui::SetCursorScreenPos(
        narrow ? ImVec2(left, second_row)
               : ImVec2(right - notice_buttons_width(START_A_NEW_SHELL), content_top));
    add_notice_buttons(START_A_NEW_SHELL, view.active, actions);
    ImGui::PopID();
  }
}

// `text` wrapped to `width` with each row centred, its top at `top`; returns its height.
float paint_centred_text(ImDrawList& painter, float left, float top, float width,
                         std::string_view text, kit::Colour colour) {
  const std::array sections{kit::TextSection{std::string(text), kit::BODY_FONT, colour}};
  kit::TextLayout layout = kit::layout_sections(sections, width);
  // Each row's pieces share its top; a row's right end is its last piece's.
  for (std::size_t first = 0; first < layout.pieces.size();) {
    // Collects one row as the pieces from `first` up to `end`. The first piece always matches
    // itself, so each pass moves on by at least one.
    std::size_t end = first;
    float row_width = 0;
    while (end < layout.pieces.size() &&
           layout.pieces[end].offset.y == layout.pieces[first].offset.y) {
      row_width = std::max(row_width, layout.pieces[end].offset.x + layout.pieces[end].width);
      ++end;
    }
    // A row 120 wide in a width of 200 moves right by 40. One wider than the space stays at the
    // left edge instead of starting outside it.
    const float shift = std::max((width - row_width) / 2, 0.0f);
    for (std::size_t i = first; i < end; ++i) {
      layout.pieces[i].offset.x += shift;
    }
    first = end;
  }
  kit::paint_layout(painter, ImVec2(left, top), layout);
  return layout.size.y;
}

// Stacks its content from the card's top, with y carrying the height used so far. While starting,
// it shows a spinner and a line built from the machine name, and neither the notice's text nor any
// buttons.
void show_centred_notice(const TerminalPane& pane, const PaneNotice& notice,
                         const ShellStatus& status, const PaneView& view,
                         std::vector<PaneAction>& actions) {
  const bool starting = std::holds_alternative<shell_status::Starting>(status);
  const PaneArea card = notice_card_rect(status, view);
  const ImVec2 min(card.min_x, card.min_y);
  const ImVec2 max(card.max_x, card.max_y);
  const float width = max.x - min.x;
  const ImVec2 centre((min.x + max.x) / 2, (min.y + max.y) / 2);

  // Replaces the id pushed by show_pane_notice instead of adding to it, so the card's widget ids
  // rest on the pane's number alone.
  ImGui::PushOverrideID(ImHashData(&pane.id, sizeof pane.id, kit::combine_id(0, "nothing-yet")));
  // In a small pane the card is shorter than its content, and this keeps the rest from spilling
  // out.
  ImGui::PushClipRect(min, max, true);
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  float y = min.y;
  if (starting) {
    ImGui::SetCursorScreenPos(ImVec2(centre.x - CARD_SPINNER / 2, y));
    kit::add_spinner(CARD_SPINNER, kit::ACCENT);
    y += CARD_SPINNER + CARD_SPINNER_GAP;
    paint_centred_text(painter, min.x, y, width,
                       std::string(CONNECTING_TO) + pane.machine_name + "\u2026", kit::MUTED);
  } else {
    y += paint_centred_text(painter, min.x, y, width, notice.title, kit::TEXT) + spacing;
    y += paint_centred_text(painter, min.x, y, width, notice.detail, kit::MUTED);
    y += CARD_BUTTONS_GAP;
    ImGui::SetCursorScreenPos(ImVec2(min.x + notice_buttons_lead(width), y));
    add_notice_buttons(TRY_AGAIN_LABEL, view.active, actions);
  }
  ImGui::PopClipRect();
  ImGui::PopID();
}

} // namespace

// Centres the card in the area below the header. Without a header, a pane of 800 by 600 at the
// origin gets a card from 180 to 620 across and, unless starting, from 205 to 395 down. A pane 300
// wide gets a card of 268. Width and height stop at zero when there is no room.
PaneArea notice_card_rect(const ShellStatus& status, const PaneView& view) {
  const float body_top = view.rect.min_y + (view.show_header ? PANE_HEADER_HEIGHT : 0.0f);
  const float body_height = std::max(view.rect.max_y - body_top, 0.0f);
  const bool starting = std::holds_alternative<shell_status::Starting>(status);
  const float width = std::max(
      std::min(view.rect.max_x - view.rect.min_x - CARD_WIDTH_LEFT, CARD_MOST_WIDTH), 0.0f);
  const float height = std::min(starting ? STARTING_CARD_HEIGHT : CARD_HEIGHT, body_height);
  const float centre_x = (view.rect.min_x + view.rect.max_x) / 2;
  const float centre_y = body_top + body_height / 2;
  return {centre_x - width / 2, centre_y - height / 2, centre_x + width / 2, centre_y + height / 2};
}

// Zero means no banner: either the shell is running, or it has printed nothing yet and the card
// can take the middle without hiding output.
float notice_banner_height(const ShellStatus& status, std::uint64_t output_count,
                           float pane_width) {
  if (output_count == 0 || shell_running(status)) {
    return 0;
  }
  return pane_width < NARROW_PANE_WIDTH ? NARROW_BANNER_HEIGHT : WIDE_BANNER_HEIGHT;
}

void show_pane_notice(const TerminalPane& pane, const PaneView& view, const ShellStatus& status,
                      std::uint64_t output_count, std::vector<PaneAction>& actions) {
  const std::optional<PaneNotice> notice = shell_notice(status, pane.machine_name);
  if (!notice) {
    return;
  }
  // Both forms move the cursor to place their widgets. It is put back at the end so that the
  // caller's layout goes on from where it was.
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  // Keeps fixed names such as "notice-buttons" distinct between panes in the same window.
  ImGui::PushOverrideID(pane_widget_id(pane.id));
  const float banner =
      notice_banner_height(status, output_count, view.rect.max_x - view.rect.min_x);
  if (banner > 0) {
    show_banner(*notice, view, banner, actions);
  } else {
    show_centred_notice(pane, *notice, status, view, actions);
  }
  ImGui::PopID();
  ImGui::SetCursorScreenPos(cursor);
}

} // namespace quorvel::desktop

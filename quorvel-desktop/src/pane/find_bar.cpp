/*
 * Runs the search bar that floats at the top right of a terminal pane, from opening and key
 * handling to matching, scrolling and drawing. The functions share one FindState: open_find_bar
 * creates or reuses it, search_when_due refills its matches, and show_find_bar draws from it and
 * discards it on closing. Text typed in the box changes the query and asks for a repaint, so that
 * the search can pick it up in the next frame. Stepping goes through step_find_match, which wraps
 * around the list and scrolls with bring_match_into_view. Focus travels as flags in the state: a
 * request is served when the box is next drawn, and box_focused decides whether the following
 * frame takes the bar's keys.
 */
#include "quorvel/desktop/pane/find_bar.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/text_layout.h"
#include "quorvel/desktop/pane/pane_header.h"
#include "quorvel/desktop/pane/pane_ids.h"
#include "quorvel/desktop/term/screen_find.h"

#include "quorvel/base/utf8_text.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <string>

namespace quorvel::desktop {

namespace {

constexpr float FIND_BAR_MOST_WIDTH = 370;
// The bar leaves this much of the pane's width free, and stands this far from its right edge.
constexpr float FIND_BAR_WIDTH_LEFT = 24;
constexpr float FIND_BAR_RIGHT_GAP = 16;
constexpr float FIND_BAR_TOP_GAP = 8;
constexpr float FIND_BAR_HEIGHT = 42;
constexpr float FIND_BAR_RADIUS = 7;
// The row inside the bar, and the room between its items.
constexpr float FIND_ROW_INSET_X = 6;
// With a bar 42 high, this inset leaves a row of 32 for the buttons and the box.
constexpr float FIND_ROW_INSET_Y = 5;
constexpr float FIND_ITEM_GAP = 2;
// The space on either side of the counter, beside the gap between items.
constexpr float FIND_COUNTER_SPACE = 4;
constexpr kit::Colour FIND_HINT_COLOUR{106, 113, 125, 179};
constexpr kit::FontKey FIND_COUNTER_FONT{kit::FontFamily::Proportional, 13};
constexpr float FIND_BOX_PADDING_X = 8;
constexpr float FIND_BOX_PADDING_Y = 5;

bool find_key_pressed(ImGuiKey_ key) {
  return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key));
}

// Takes this frame's press of `key` from the input, so that the box drawn later never sees it.
void take_find_key(ImGuiKey_ key) {
  const int index = ImGui::GetKeyIndex(key);
  // An unmapped key can have the index -1, which must not reach the array.
  if (index >= 0 && index < IM_ARRAYSIZE(ImGui::GetIO().KeysDownDuration)) {
    // Held a moment already: no longer a press, nor yet a repeat.
    ImGui::GetIO().KeysDownDuration[index] = FLT_MIN;
  }
}

// What the bar's keys asked for.
struct FindKeys {
  bool close = false;
  // -1 goes to the older match, +1 to the newer one, and 0 stays put.
  int step = 0;
};

// Reads the keys first and takes them afterwards, since a taken key no longer counts as pressed.
// Escape wins over the others, and plain Enter goes to the older match while Shift+Enter goes to
// the newer. All five are taken, whichever one decided the result.
FindKeys take_find_keys() {
  FindKeys keys;
  const bool enter = find_key_pressed(ImGuiKey_Enter) || find_key_pressed(ImGuiKey_KeyPadEnter);
  if (find_key_pressed(ImGuiKey_Escape)) {
    keys.close = true;
  } else if ((enter && ImGui::GetIO().KeyShift) || find_key_pressed(ImGuiKey_DownArrow)) {
    keys.step = +1;
  } else if (enter || find_key_pressed(ImGuiKey_UpArrow)) {
    keys.step = -1;
  }
  for (const ImGuiKey_ key : {ImGuiKey_Escape, ImGuiKey_Enter, ImGuiKey_KeyPadEnter,
                              ImGuiKey_DownArrow, ImGuiKey_UpArrow}) {
    if (find_key_pressed(key)) {
      take_find_key(key);
    }
  }
  return keys;
}

// The box ignores up and down itself; with history keys asked for, ImGui's navigation leaves
// them to it too, so they never move the keyboard focus off the box.
int ignore_history_keys(ImGuiInputTextCallbackData*) {
  return 0;
}

struct FindCount {
  std::string text;
  kit::Colour colour;
};

// An empty query gives an empty text, which the caller doesn't paint. The index counts from 0 but
// is shown from 1: current 4 among 12 matches reads "5 of 12".
FindCount find_count(const FindState& find) {
  if (find.query.empty()) {
    return {"", kit::MUTED};
  }
  if (find.matches.empty()) {
    return {std::string(FIND_NO_MATCH), kit::RED};
  }
  return {fmt::format("{} of {}", find.current + 1, find.matches.size()), kit::MUTED};
}

// Row 0 is the top of the unscrolled screen and scrollback rows are negative. With 24 rows and an
// offset of 10 the last row in view is 13; with an offset of 30 it is -7.
std::int64_t last_row_in_view(const TerminalScreen& screen) {
  return static_cast<std::int64_t>(screen.rows()) - 1 -
         static_cast<std::int64_t>(screen.scrollback_offset());
}

} // namespace

// Also serves a bar that is already open: its query stays unless a finished, single-line selection
// replaces it, and the box gets the focus again. The seed is copied out first because the
// selection is cleared at the end.
void open_find_bar(PaneViewState& view) {
  std::optional<std::string> seed;
  if (view.selection && !view.dragging && !view.selection_text.empty() &&
      view.selection_text.find('\n') == std::string::npos) {
    seed = std::string(base::trim_white_space(view.selection_text));
  }
  if (!view.find) {
    view.find.emplace();
  }
  if (seed) {
    view.find->query = std::move(*seed);
  }
  view.find->focus_request = true;
  view.selection.reset();
  view.selection_text.clear();
}

// Searches again when the query changed, or when output arrived and FIND_OUTPUT_INTERVAL has
// passed since the last search. A returned time means that new output is still waiting and the
// caller should come back after that long; nullopt means nothing is pending.
std::optional<std::chrono::milliseconds>
search_when_due(FindState& find, TerminalScreen& screen, std::uint64_t output_count,
                std::chrono::steady_clock::time_point now) {
  const bool query_changed = !find.searched_query || *find.searched_query != find.query;
  bool output_due = false;
  if (find.searched_query && output_count != find.searched_output) {
    // A `now` earlier than the last search counts as no time passed, so the wait never exceeds the
    // interval.
    const auto since = std::max(now - find.searched_at, std::chrono::steady_clock::duration{0});
    if (since < FIND_OUTPUT_INTERVAL) {
      if (!query_changed) {
        // Rounded up, so that 40.2 ms left becomes 41: waking at 40 would be too early and need
        // another wait.
        return std::chrono::ceil<std::chrono::milliseconds>(FIND_OUTPUT_INTERVAL - since);
      }
    } else {
      output_due = true;
    }
  }
  if (!query_changed && !output_due) {
    return std::nullopt;
  }
  // Copied, not referenced, because the search below replaces the list that holds it.
  std::optional<Selection> previous;
  if (find.current < find.matches.size()) {
    previous = find.matches[find.current];
  }
  find.matches = find_in_screen(screen, find.query);
  find.searched_query = find.query;
  find.searched_output = output_count;
  find.searched_at = now;
  find.current = 0;
  if (find.matches.empty()) {
    return std::nullopt;
  }
  // The last match is the fallback when no better one turns up below.
  find.current = find.matches.size() - 1;
  // A new query picks the last match that ends at or above the bottom of the view. With matches
  // ending on rows 2, 9 and 40 and a view down to row 13, that is the one on row 9. New output
  // leaves the view where it is and only tries to keep the same match current.
  if (query_changed) {
    const std::int64_t last_shown = last_row_in_view(screen);
    // Testing before the decrement lets the unsigned index visit 0 and stop without wrapping.
    for (std::size_t i = find.matches.size(); i-- > 0;) {
      if (find.matches[i].end.row <= last_shown) {
        find.current = i;
        break;
      }
    }
    bring_match_into_view(screen, find.matches[find.current]);
  } else if (previous) {
    const auto same = std::find(find.matches.begin(), find.matches.end(), *previous);
    if (same != find.matches.end()) {
      find.current = static_cast<std::size_t>(same - find.matches.begin());
    }
  }
  return std::nullopt;
}

void bring_match_into_view(TerminalScreen& screen, const Selection& match) {
  const std::int64_t rows = screen.rows();
  const std::int64_t on_screen =
      match.start.row + static_cast<std::int64_t>(screen.scrollback_offset());
  // The top rows, where the bar floats, count as out of view: three of them on a screen of 24
  // rows, two on one of 6.
  if (on_screen >= std::min<std::int64_t>(3, rows / 3) && on_screen < rows) {
    return;
  }
  const auto stored = static_cast<std::int64_t>(screen.scrollback_lines());
  if (stored == 0) {
    return;
  }
  // Aims for the middle of the screen. On 24 rows, a match on row -50 needs an offset of 62, which
  // shows it on row 12. With 40 stored lines, row -40 would ask for 52, gets 40, and appears on
  // the top row.
  const std::int64_t offset = std::clamp<std::int64_t>(rows / 2 - match.start.row, 0, stored);
  screen.set_scrollback_offset(static_cast<std::size_t>(offset));
}

bool step_find_match(FindState& find, TerminalScreen& screen, int step) {
  if (find.matches.empty()) {
    return false;
  }
  const std::size_t count = find.matches.size();
  const std::size_t current = std::min(find.current, count - 1);
  // Adding count before subtracting keeps the unsigned value from going below zero: from 0 of 5 a
  // step back lands on 4, and from 4 a step forward lands on 0.
  find.current = step < 0 ? (current + count - 1) % count : (current + 1) % count;
  // Clicking a button takes the focus off the box; this brings it back.
  find.focus_request = true;
  bring_match_into_view(screen, find.matches[find.current]);
  return true;
}

// A pane 800 wide gets the full 370, and one 200 wide gets 176, with 16 free on the right and 8 on
// the left.
PaneArea find_bar_rect(const PaneView& view) {
  const PaneArea& pane = view.rect;
  const float body_top = pane.min_y + (view.show_header ? PANE_HEADER_HEIGHT : 0.0f);
  // A pane narrower than the margins gets a bar of no width rather than one turned inside out.
  const float width =
      std::clamp(pane.max_x - pane.min_x - FIND_BAR_WIDTH_LEFT, 0.0f, FIND_BAR_MOST_WIDTH);
  const float right = pane.max_x - FIND_BAR_RIGHT_GAP;
  const float top = body_top + FIND_BAR_TOP_GAP;
  return {right - width, top, right, top + FIND_BAR_HEIGHT};
}

void show_find_bar(TerminalPane& pane, const PaneView& view, std::vector<PaneAction>& actions) {
  if (!pane.view.find) {
    return;
  }
  FindState& find = *pane.view.find;
  FindKeys keys;
  // Uses the focus seen in the last frame, because the keys must be gone before this frame's box
  // reads the input.
  if (find.box_focused) {
    keys = take_find_keys();
  }

  const PaneArea bar = find_bar_rect(view);
  const ImVec2 bar_min(bar.min_x, bar.min_y);
  const ImVec2 bar_max(bar.max_x, bar.max_y);
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  // Scopes the widget ids to this pane, so that bars in two panes don't share an id.
  ImGui::PushOverrideID(pane_widget_id(pane.id));
  const ImGuiID find_id = ImGui::GetID("find");
  // Must use the same label and id scope as the input box below, or the checks on the active id
  // would miss it.
  const ImGuiID input_id = ImGui::GetID("##find");

  bool close = keys.close;
  int step = keys.step;
  if (!close) {
    // The bar takes the clicks and drags over it, so that none reaches the output beneath.
    const ImGuiID bar_id = kit::combine_id(find_id, "box");
    const ImRect bar_rect(bar_min, bar_max);
    if (ImGui::ItemAdd(bar_rect, bar_id)) {
      bool hovered = false;
      bool held = false;
      // Overlap is allowed because the buttons and the box, added later, lie on top of this area
      // and need their own clicks.
      ImGui::ButtonBehavior(bar_rect, bar_id, &hovered, &held, ImGuiButtonFlags_AllowItemOverlap);
      ImGui::SetItemAllowOverlap();
    }
    ImDrawList& painter = *ImGui::GetWindowDrawList();
    painter.AddRectFilled(bar_min, bar_max, kit::to_imgui(kit::PANEL), FIND_BAR_RADIUS);
    painter.AddRect(ImVec2(bar_min.x + 0.5f, bar_min.y + 0.5f),
                    ImVec2(bar_max.x - 0.5f, bar_max.y - 0.5f), kit::to_imgui(kit::BORDER),
                    FIND_BAR_RADIUS - 0.5f, ImDrawFlags_None, 1.0f);

    // One row, right to left: close, newer, older, the counter, the box in what is left.
    const float row_top = bar.min_y + FIND_ROW_INSET_Y;
    const float row_bottom = bar.max_y - FIND_ROW_INSET_Y;
    const float middle = (row_top + row_bottom) / 2;
    float right = bar.max_x - FIND_ROW_INSET_X;
    // Each call moves `right` past the button it placed, so the order of calls sets the order on
    // the row.
    const auto place_button = [&](kit::IconKind icon, std::string_view tooltip) {
      ImGui::SetCursorScreenPos(
          ImVec2(right - kit::ICON_BUTTON_SIDE, middle - kit::ICON_BUTTON_SIDE / 2));
      const bool clicked = kit::add_icon_button(icon, tooltip).clicked;
      right -= kit::ICON_BUTTON_SIDE + FIND_ITEM_GAP;
      return clicked;
    };
    if (place_button(kit::IconKind::Close, FIND_CLOSE_TOOLTIP)) {
      close = true;
    }
    if (place_button(kit::IconKind::ChevronDown, FIND_NEWER_TOOLTIP)) {
      step = +1;
    }
    if (place_button(kit::IconKind::ChevronUp, FIND_OLDER_TOOLTIP)) {
      step = -1;
    }
    right -= FIND_COUNTER_SPACE;
    const FindCount count = find_count(find);
    const float count_width = kit::measure_text(count.text, FIND_COUNTER_FONT).x;
    if (!count.text.empty()) {
      kit::paint_text_job(painter, right - count_width, middle, count_width + 1, count.text,
                          FIND_COUNTER_FONT, count.colour);
    }
    right -= count_width + FIND_COUNTER_SPACE + FIND_ITEM_GAP;

    const float left = bar.min_x + FIND_ROW_INSET_X;
    const float box_height = ImGui::GetFontSize() + 2 * FIND_BOX_PADDING_Y;
    if (find.focus_request) {
      find.focus_request = false;
      find.cursor_to_end = true;
      // An active box keeps its own copy of the text: let go of it, so that a new query shows.
      if (ImGui::GetActiveID() == input_id) {
        ImGui::ClearActiveID();
      }
      ImGui::SetCursorScreenPos(ImVec2(left, middle - box_height / 2));
      ImGui::SetKeyboardFocusHere();
    }
    ImGui::SetCursorScreenPos(ImVec2(left, middle - box_height / 2));
    // ImGui reads a width of zero or less as a different request, so a bar without room still asks
    // for one pixel.
    ImGui::SetNextItemWidth(std::max(right - left, 1.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(FIND_BOX_PADDING_X, FIND_BOX_PADDING_Y));
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, kit::to_imgui(FIND_HINT_COLOUR));
    const std::string hint(FIND_HINT);
    if (ImGui::InputTextWithHint("##find", hint.c_str(), &find.query,
                                 ImGuiInputTextFlags_CallbackHistory, ignore_history_keys)) {
      // The search runs early in the next frame.
      kit::kit_context().requests().repaint_now = true;
    }
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    // Refers to the last item added, so no other widget may come between the box and this line.
    find.box_focused = ImGui::IsItemActive();
    // The focus may arrive a frame after the request, so the flag waits until the box is active.
    // Dropping the selection lets typing extend the query instead of replacing it.
    if (find.box_focused && find.cursor_to_end) {
      find.cursor_to_end = false;
      if (ImGuiInputTextState* state = ImGui::GetInputTextState(input_id)) {
        state->Stb.cursor = state->CurLenW;
        state->ClearSelection();
        state->CursorFollow = true;
      }
    }
  }
  ImGui::PopID();
  ImGui::SetCursorScreenPos(cursor);

  if (close) {
    if (ImGui::GetActiveID() == input_id) {
      ImGui::ClearActiveID();
    }
    // Ends the life of what `find` refers to, hence the return just after.
    pane.view.find.reset();
    actions.push_back(PaneAction::Focus);
    return;
  }
  if (step != 0 && !find.matches.empty()) {
    pane.terminal.handle().shared->with_screen(
        [&](TerminalScreen& screen) { step_find_match(find, screen, step); });
    // Shows the moved view and lets the next frame serve the focus request.
    kit::kit_context().requests().repaint_now = true;
  }
}

} // namespace quorvel::desktop

#include "quorvel/desktop/pane/terminal_pane.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/text_layout.h"
#include "quorvel/desktop/pane/find_bar.h"
#include "quorvel/desktop/pane/pane_header.h"
#include "quorvel/desktop/pane/pane_menu.h"
#include "quorvel/desktop/pane/pane_notice.h"
#include "quorvel/desktop/pane/pane_pointer.h"
#include "quorvel/desktop/pane/shell_notice.h"
#include "quorvel/desktop/term/screen_find.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace quorvel::desktop {

namespace {

constexpr float TEXT_INSET_X = 10;
constexpr float TEXT_INSET_Y = 6;
// Room at the right for the scrollbar, and below the last row.
constexpr float SCROLLBAR_ROOM = 12;
constexpr float BOTTOM_ROOM = 4;

constexpr float SHORTEST_THUMB = 24;
constexpr float JUMP_BUTTON_HEIGHT = 30;
constexpr float JUMP_BUTTON_SPARE_WIDTH = 40;
// The jump button shows only in a body at least this high.
constexpr float JUMP_BUTTON_LOWEST_BODY = 80;
constexpr kit::FontKey JUMP_FONT{kit::FontFamily::Proportional, 13.0f};
constexpr std::string_view NEW_OUTPUT_BELOW = "New output below";
constexpr std::string_view JUMP_TO_THE_END = "Jump to the end";
// While a selection drag scrolls, the frames come this often.
constexpr double DRAG_SCROLL_SECONDS = 0.016;

using Rect = std::pair<ImVec2, ImVec2>;

float pixels_per_point() {
  const float scale = ImGui::GetIO().DisplayFramebufferScale.x;
  return scale > 0 ? scale : 1.0f;
}

float on_pixels(float points, float ppp) {
  return std::round(points * ppp) / ppp;
}

std::uint16_t cells_in(float span, float cell) {
  const float cells = std::floor(span / cell + 0.001f);
  if (!(cells >= 1)) {
    return 1;
  }
  return static_cast<std::uint16_t>(std::min<float>(cells, TERMINAL_MAX_SIZE));
}

std::int32_t saturated_row(std::int64_t row) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      row, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

void shift_rows(Selection& range, std::int64_t lines) {
  range.start.row = saturated_row(range.start.row - lines);
  range.end.row = saturated_row(range.end.row - lines);
}

// New output keeps the selection and the find matches on their text as lines scroll into the
// scrollback, and drops a selection whose text changed under it.
void track_output(PaneViewState& view, const TerminalScreen& screen, std::uint64_t output) {
  const auto scrollback = static_cast<std::int32_t>(
      std::min<std::size_t>(screen.scrollback_lines(), std::numeric_limits<std::int32_t>::max()));
  if (scrollback == view.seen_scrollback && output == view.seen_output) {
    return;
  }
  const std::int64_t grew = std::int64_t{scrollback} - view.seen_scrollback;
  view.seen_scrollback = scrollback;
  view.seen_output = output;
  if (grew != 0) {
    if (view.selection.has_value()) {
      shift_rows(*view.selection, grew);
    }
    if (view.find.has_value()) {
      for (Selection& match : view.find->matches) {
        shift_rows(match, grew);
      }
    }
  }
  if (!view.dragging && view.selection.has_value() &&
      selected_screen_text(screen, *view.selection) != view.selection_text) {
    view.selection.reset();
    view.selection_text.clear();
  }
}

CursorStyle cursor_for(const ShellStatus& status, const PaneView& view) {
  if (!std::holds_alternative<shell_status::Running>(status)) {
    return cursor_style::Hidden{};
  }
  if (!view.typing_here) {
    return cursor_style::Unfocused{};
  }
  return cursor_style::Focused{view.broadcast ? kit::AMBER : kit::ACCENT};
}

// The scrollbar's track and its thumb's height, when the grid on show has scrollback.
struct ScrollTrack {
  ImVec2 min;
  ImVec2 max;
  float thumb = 0;
  float free = 1;
};

ScrollTrack scroll_track(const PaneArea& rect, float body_top, float banner_top,
                         const TerminalScreen& screen) {
  ScrollTrack track;
  track.min = ImVec2(rect.max_x - 11, body_top + 4);
  track.max = ImVec2(rect.max_x - 1, banner_top - 4);
  const float height = std::max(track.max.y - track.min.y, 0.0f);
  const auto rows = static_cast<double>(screen.rows());
  const auto lines = static_cast<double>(screen.scrollback_lines());
  const auto share = static_cast<float>(height * rows / (rows + lines));
  track.thumb = std::min(std::max(share, std::min(SHORTEST_THUMB, height)), height);
  track.free = std::max(height - track.thumb, 1.0f);
  return track;
}

void show_scrollbar(ImDrawList& list, ImGuiID pane_id, const PaneArea& rect,
                    const ScrollTrack& track, TerminalScreen& screen) {
  const ImGuiID id = kit::combine_id(pane_id, "scrollbar");
  const ImRect box(track.min, track.max);
  ImGui::ItemAdd(box, id);
  bool hovered = false;
  bool held = false;
  ImGui::ButtonBehavior(box, id, &hovered, &held, ImGuiButtonFlags_PressedOnClick);
  const std::size_t lines = screen.scrollback_lines();
  if (held && ImGui::IsMousePosValid()) {
    const float y = ImGui::GetIO().MousePos.y;
    const float share = std::clamp((track.max.y - track.thumb / 2 - y) / track.free, 0.0f, 1.0f);
    const auto offset = static_cast<std::size_t>(std::round(share * static_cast<float>(lines)));
    screen.set_scrollback_offset(std::min(offset, lines));
  }
  const std::size_t offset = screen.scrollback_offset();
  const float bottom =
      track.max.y - track.free * static_cast<float>(offset) / static_cast<float>(lines);
  const bool lit = hovered || held;
  const float width = lit ? 8 : 5;
  const float right = rect.max_x - 2;
  const kit::Colour colour = lit ? kit::MUTED : offset > 0 ? SCROLLED_THUMB : kit::BORDER;
  list.AddRectFilled(ImVec2(right - width, bottom - track.thumb), ImVec2(right, bottom),
                     kit::to_imgui(colour), std::round(width / 2));
}

struct JumpButton {
  ImVec2 min;
  ImVec2 max;
  std::string_view text;
  kit::Colour colour;
  bool new_output = false;
  float text_width = 0;
};

std::optional<JumpButton> jump_button(const PaneArea& rect, float body_top, float banner_top,
                                      const TerminalScreen& screen, bool new_output) {
  if (screen.scrollback_offset() == 0 || banner_top - body_top < JUMP_BUTTON_LOWEST_BODY) {
    return std::nullopt;
  }
  JumpButton button;
  button.new_output = new_output;
  button.text = new_output ? NEW_OUTPUT_BELOW : JUMP_TO_THE_END;
  button.colour = new_output ? kit::ACCENT : kit::TEXT;
  button.text_width = kit::measure_text(button.text, JUMP_FONT).x;
  button.max = ImVec2(rect.max_x - 20, banner_top - 12);
  button.min = ImVec2(button.max.x - (button.text_width + JUMP_BUTTON_SPARE_WIDTH),
                      button.max.y - JUMP_BUTTON_HEIGHT);
  return button;
}

void show_jump_button(ImDrawList& list, ImGuiID pane_id, const JumpButton& button,
                      TerminalScreen& screen) {
  const ImGuiID id = kit::combine_id(pane_id, "jump");
  const ImRect box(button.min, button.max);
  ImGui::ItemAdd(box, id);
  bool hovered = false;
  bool held = false;
  const bool clicked = ImGui::ButtonBehavior(box, id, &hovered, &held);
  list.AddRectFilled(button.min, button.max, kit::to_imgui(hovered ? kit::SURFACE : kit::PANEL),
                     15);
  const kit::Colour stroke =
      button.new_output ? kit::shade(kit::ACCENT, kit::HOVER_OUTLINE) : kit::BORDER;
  list.PathRect(ImVec2(button.min.x + 0.5f, button.min.y + 0.5f),
                ImVec2(button.max.x - 0.5f, button.max.y - 0.5f), 14.5f);
  list.PathStroke(kit::to_imgui(stroke), ImDrawFlags_Closed, 1.0f);
  const float middle = (button.min.y + button.max.y) / 2;
  const float chevron = button.min.x + 18;
  kit::paint_icon(list, ImVec2(chevron - 7, middle - 7), ImVec2(chevron + 7, middle + 7),
                  kit::IconKind::ChevronDown, button.colour);
  kit::paint_text_job(list, button.min.x + 29, middle, button.text_width + 1, button.text,
                      JUMP_FONT, button.colour);
  if (hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  if (clicked) {
    screen.set_scrollback_offset(0);
  }
}

} // namespace

PaneRequests show_terminal_pane(TerminalPane& pane, const PaneView& view,
                                const PanePainting& painting,
                                std::chrono::steady_clock::time_point now,
                                std::vector<PaneAction>& actions) {
  ImDrawList& list = *ImGui::GetWindowDrawList();
  const PaneArea& rect = view.rect;
  const ShellStatus status = read_shell_status(pane);
  list.AddRectFilled(ImVec2(rect.min_x, rect.min_y), ImVec2(rect.max_x, rect.max_y),
                     kit::to_imgui(kit::BG));

  // The grid that fits the pane, asked for every frame; a size held back is applied by a frame
  // asked for when it has settled.
  const float ppp = pixels_per_point();
  const float body_top = rect.min_y + (view.show_header ? PANE_HEADER_HEIGHT : 0);
  ImVec2 origin(on_pixels(rect.min_x + TEXT_INSET_X, ppp), on_pixels(body_top + TEXT_INSET_Y, ppp));
  const CellMetrics& metrics = view.metrics;
  TerminalHandle& handle = pane.terminal.handle();
  if (const std::optional<std::chrono::milliseconds> wait = resize_pane_terminal(
          handle, cells_in(rect.max_x - SCROLLBAR_ROOM - origin.x, metrics.cell_width),
          cells_in(rect.max_y - BOTTOM_ROOM - origin.y, metrics.cell_height), now)) {
    kit::kit_context().requests().repaint_after(ImGui::GetTime(),
                                                std::chrono::duration<double>(*wait).count());
  }
  TerminalShared& shared = *handle.shared;
  const TerminalSize applied = shared.applied_size();
  const std::uint64_t output = shared.output_count();
  // Before any output a shell that is not running has a card in the middle of the body.
  const bool shows_card = output == 0 && shell_notice(status, pane.machine_name).has_value();
  const float banner_height = notice_banner_height(status, output, rect.max_x - rect.min_x);
  const float banner_top = rect.max_y - banner_height;

  const ImGuiID id = pane_widget_id(pane.id);
  PaneViewState& state = pane.view;
  bool open_menu = false;
  shared.with_screen([&](TerminalScreen& screen) {
    track_output(state, screen, output);

    // The last lines of output stay above the banner.
    if (banner_height > 0) {
      const bool all_rows = screen.modes().alternate_screen || screen.scrollback_offset() > 0;
      const float lines_used = static_cast<float>(
          all_rows ? screen.rows() : std::min<int>(screen.cursor_row() + 1, screen.rows()));
      const float overlap =
          lines_used * metrics.cell_height + origin.y + BOTTOM_ROOM + banner_height - rect.max_y;
      const float shift = std::min(banner_height, std::max(0.0f, overlap));
      origin.y -= std::ceil(shift * ppp) / ppp;
    }

    // What lies over the body takes the pointer there.
    std::optional<ScrollTrack> track;
    std::vector<Rect> covers;
    if (screen.scrollback_lines() > 0) {
      track = scroll_track(rect, body_top, banner_top, screen);
      covers.emplace_back(track->min, track->max);
    }
    if (const std::optional<JumpButton> jump =
            jump_button(rect, body_top, banner_top, screen, output != state.seen_output_at_end)) {
      covers.emplace_back(jump->min, jump->max);
    }
    if (shows_card) {
      const PaneArea card = notice_card_rect(status, view);
      covers.emplace_back(ImVec2(card.min_x, card.min_y), ImVec2(card.max_x, card.max_y));
    }
    if (state.find.has_value()) {
      const PaneArea bar = find_bar_rect(view);
      covers.emplace_back(ImVec2(bar.min_x, bar.min_y), ImVec2(bar.max_x, bar.max_y));
    }

    const ImVec2 body_min(rect.min_x, body_top);
    const ImVec2 body_max(rect.max_x, banner_top);
    const PanePointerInput input = read_pane_pointer(id, body_min, body_max, covers);
    const PaneTextArea area{origin,  metrics.cell_width, metrics.cell_height,
                            applied, body_top,           banner_top};
    PanePointerOutcome pointer = handle_pane_pointer(state, screen, status, area, input, actions);
    send_to_shell(pane, std::move(pointer.bytes));
    if (pointer.scroll_again) {
      kit::kit_context().requests().repaint_after(ImGui::GetTime(), DRAG_SCROLL_SECONDS);
    }
    open_menu = pointer.open_menu;
    if (pointer.text_pointer) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput);
    }
    if (screen.scrollback_offset() == 0) {
      state.seen_output_at_end = output;
    }
    if (state.find.has_value()) {
      if (const std::optional<std::chrono::milliseconds> wait =
              search_when_due(*state.find, screen, output, now)) {
        kit::kit_context().requests().repaint_after(ImGui::GetTime(),
                                                    std::chrono::duration<double>(*wait).count());
      }
    }

    list.PushClipRect(body_min, body_max, true);
    paint_screen(CellPainter{list, painting.faces, ppp, painting.glyphs, painting.glyph_texture},
                 origin, metrics, screen, cursor_for(status, view));
    if (state.find.has_value()) {
      for (std::size_t i = 0; i < state.find->matches.size(); ++i) {
        paint_range_highlight(
            list, origin, metrics.cell_width, metrics.cell_height, state.find->matches[i], screen,
            i == state.find->current ? CURRENT_MATCH_HIGHLIGHT : OTHER_MATCH_HIGHLIGHT);
      }
    }
    if (state.selection.has_value()) {
      paint_range_highlight(list, origin, metrics.cell_width, metrics.cell_height, *state.selection,
                            screen, SELECTION_HIGHLIGHT);
    }
    list.PopClipRect();

    if (screen.scrollback_lines() > 0) {
      show_scrollbar(list, id, rect, scroll_track(rect, body_top, banner_top, screen), screen);
    }
    if (const std::optional<JumpButton> jump =
            jump_button(rect, body_top, banner_top, screen, output != state.seen_output_at_end)) {
      show_jump_button(list, id, *jump, screen);
    }
  });

  PaneRequests requests;
  bool find_asked = false;
  const ImGuiID menu = kit::combine_id(id, "menu");
  if (open_menu) {
    ImGui::OpenPopupEx(menu);
  }
  ImGui::SetNextWindowSizeConstraints(ImVec2(PANE_MENU_WIDTH, 0), ImVec2(FLT_MAX, FLT_MAX));
  if (ImGui::BeginPopupEx(menu, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                    ImGuiWindowFlags_NoSavedSettings)) {
    std::optional<std::string_view> selected;
    if (state.selection.has_value() && !state.dragging && !state.selection_text.empty()) {
      selected = state.selection_text;
    }
    const PaneMenuAsked asked =
        add_pane_menu_entries(selected, view.show_header, view.zoomed, actions);
    find_asked = asked.find;
    requests.paste = asked.paste;
    ImGui::EndPopup();
  }
  if (find_asked) {
    open_find_bar(state);
  }

  show_pane_header(pane, view, status, actions);
  show_pane_notice(pane, view, status, output, actions);
  show_find_bar(pane, view, actions);

  if (view.broadcast) {
    const kit::Colour frame =
        std::holds_alternative<shell_status::Running>(status) ? kit::AMBER : kit::BORDER;
    list.PathRect(ImVec2(rect.min_x + 1, rect.min_y + 1), ImVec2(rect.max_x - 1, rect.max_y - 1));
    list.PathStroke(kit::to_imgui(frame), ImDrawFlags_Closed, 2);
  }
  return requests;
}

} // namespace quorvel::desktop

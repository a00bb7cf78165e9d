#include "quorvel/desktop/pane/pane_pointer.h"

#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/term/screen_find.h"
#include "quorvel/desktop/term/shell_bytes.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvel::desktop {

namespace {

// The wheel's step while the program reports the mouse, and the most a line of text takes.
constexpr float REPORTED_WHEEL_STEP = 40;
constexpr float LARGEST_SCROLL_STEP = 40.0f / 3.0f;
// More notches than any wheel turns in a frame; keeps the count a whole number that fits.
constexpr float MOST_WHEEL_STEPS = 100000;

std::uint16_t cell_index(float offset, float cell, std::uint16_t count) {
  if (count == 0) {
    return 0;
  }
  const float at = cell > 0 ? std::floor(offset / cell) : 0;
  if (!(at >= 0)) {
    return 0;
  }
  return static_cast<std::uint16_t>(std::min<float>(at, static_cast<float>(count - 1)));
}

std::int32_t view_offset(const TerminalScreen& screen) {
  return static_cast<std::int32_t>(
      std::min<std::size_t>(screen.scrollback_offset(),
                            static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
}

// The cell under `at` in CellPos numbering: its row counted from the live screen's top.
CellPos text_cell_at(const PaneTextArea& area, const TerminalScreen& screen, ImVec2 at) {
  CellPos cell = view_cell_at(area, at);
  cell.row -= view_offset(screen);
  return cell;
}

std::optional<std::uint8_t> reported_button(PointerButton button) {
  switch (button) {
  case PointerButton::Primary:
    return 0;
  case PointerButton::Middle:
    return 1;
  case PointerButton::Secondary:
    return std::nullopt;
  }
  return std::nullopt;
}

bool mouse_reporting_on(const TerminalScreen& screen, const ShellStatus& status,
                        const PanePointerInput& input) {
  return screen.modes().mouse != MouseMode::None &&
         std::holds_alternative<shell_status::Running>(status) &&
         (screen.scrollback_lines() == 0 || screen.scrollback_offset() == 0) && !input.shift;
}

void report_pointer_events(PaneViewState& view, const TerminalScreen& screen,
                           const PaneTextArea& area, const PanePointerInput& input,
                           std::string& bytes) {
  const MouseMode mode = screen.modes().mouse;
  const MouseEncoding encoding = screen.modes().mouse_encoding;
  const auto report = [&](std::uint8_t code, bool pressed) {
    bytes += encode_mouse_report(encoding, code, pressed, view.mouse_cell.col, view.mouse_cell.row);
  };
  for (const PointerEvent& event : input.events) {
    const CellPos cell = view_cell_at(area, event.at);
    const MouseCell at{cell.col, static_cast<std::uint16_t>(cell.row)};
    switch (event.kind) {
    case PointerEvent::Kind::Press: {
      const std::optional<std::uint8_t> code = reported_button(event.button);
      if (!code.has_value() || !input.hovered) {
        break;
      }
      view.mouse_held = true;
      view.mouse_button = *code;
      view.mouse_cell = at;
      report(*code, true);
      break;
    }
    case PointerEvent::Kind::Release: {
      const std::optional<std::uint8_t> code = reported_button(event.button);
      if (!code.has_value() || !view.mouse_held || *code != view.mouse_button) {
        break;
      }
      view.mouse_held = false;
      view.mouse_cell = at;
      if (mode != MouseMode::Press) {
        report(*code, false);
      }
      break;
    }
    case PointerEvent::Kind::Move: {
      if (at == view.mouse_cell) {
        break;
      }
      const bool reported = (mode == MouseMode::Drag && view.mouse_held) ||
                            (mode == MouseMode::Motion && (input.hovered || view.mouse_held));
      if (!reported) {
        break;
      }
      view.mouse_cell = at;
      report(view.mouse_held ? static_cast<std::uint8_t>(32 + view.mouse_button) : 35, true);
      break;
    }
    }
  }
}

void select_range(PaneViewState& view, const TerminalScreen& screen, std::int32_t row,
                  std::uint16_t first, std::uint16_t last) {
  if (first == last) {
    view.selection.reset();
    return;
  }
  view.selection = Selection{{row, first}, {row, last}};
  view.selection_text = selected_screen_text(screen, *view.selection);
}

void handle_selection(PaneViewState& view, TerminalScreen& screen, const PaneTextArea& area,
                      const PanePointerInput& input, PanePointerOutcome& outcome) {
  if (input.drag_started && input.primary_down && input.press_origin.has_value()) {
    const CellPos start = text_cell_at(area, screen, *input.press_origin);
    view.selection = Selection{start, start};
    view.dragging = true;
  }
  if (view.dragging && input.pointer.has_value() && view.selection.has_value()) {
    const std::size_t offset = screen.scrollback_offset();
    if (input.pointer->y < area.top) {
      screen.set_scrollback_offset(std::min(offset + 1, screen.scrollback_lines()));
      outcome.scroll_again = true;
    } else if (input.pointer->y > area.bottom) {
      screen.set_scrollback_offset(offset > 0 ? offset - 1 : 0);
      outcome.scroll_again = true;
    }
    view.selection->end = text_cell_at(area, screen, *input.pointer);
  }
  if (view.dragging && !input.primary_down) {
    view.dragging = false;
    if (view.selection.has_value()) {
      if (view.selection->start == view.selection->end) {
        view.selection.reset();
      } else {
        view.selection_text = selected_screen_text(screen, *view.selection);
      }
    }
  }
  const bool primary_click = input.clicked == PointerButton::Primary;
  if (primary_click && input.click_count >= 3 && input.pointer.has_value()) {
    const CellPos cell = text_cell_at(area, screen, *input.pointer);
    select_range(view, screen, cell.row, 0,
                 static_cast<std::uint16_t>(std::max<int>(screen.cols() - 1, 0)));
  } else if (primary_click && input.click_count == 2 && input.pointer.has_value()) {
    const CellPos under = view_cell_at(area, *input.pointer);
    const auto view_row = static_cast<std::uint16_t>(under.row);
    if (!is_word_cell(screen, view_row, under.col)) {
      view.selection.reset();
      return;
    }
    std::uint16_t first = under.col;
    while (first > 0 && is_word_cell(screen, view_row, first - 1)) {
      --first;
    }
    std::uint16_t last = under.col;
    while (last + 1 < screen.cols() && is_word_cell(screen, view_row, last + 1)) {
      ++last;
    }
    select_range(view, screen, under.row - view_offset(screen), first, last);
  } else if (primary_click || input.keyboard_click) {
    view.selection.reset();
  }
}

std::string repeated(const std::string& bytes, std::int64_t times) {
  std::string out;
  out.reserve(bytes.size() * static_cast<std::size_t>(times));
  for (std::int64_t i = 0; i < times; ++i) {
    out += bytes;
  }
  return out;
}

void turn_wheel(PaneViewState& view, TerminalScreen& screen, const ShellStatus& status,
                const PaneTextArea& area, const PanePointerInput& input, bool reporting,
                std::string& bytes) {
  if (!input.hovered) {
    view.wheel_rest = 0;
    return;
  }
  view.wheel_rest += input.scroll;
  float step = reporting ? REPORTED_WHEEL_STEP : std::min(area.cell_height, LARGEST_SCROLL_STEP);
  if (!(step > 0)) {
    step = LARGEST_SCROLL_STEP;
  }
  const float steps =
      std::clamp(std::trunc(view.wheel_rest / step), -MOST_WHEEL_STEPS, MOST_WHEEL_STEPS);
  const auto n = static_cast<std::int64_t>(steps);
  if (n == 0) {
    return;
  }
  view.wheel_rest -= static_cast<float>(n) * step;
  const std::int64_t count = n > 0 ? n : -n;
  if (reporting) {
    bytes += repeated(encode_mouse_report(screen.modes().mouse_encoding, n > 0 ? 64 : 65, true,
                                          view.mouse_cell.col, view.mouse_cell.row),
                      count);
  } else if (screen.modes().alternate_screen) {
    if (std::holds_alternative<shell_status::Running>(status)) {
      const std::optional<std::string> key =
          encode_key(n > 0 ? TerminalKey::ArrowUp : TerminalKey::ArrowDown, {},
                     screen.modes().application_cursor);
      if (key.has_value()) {
        bytes += repeated(*key, count);
      }
    }
  } else if (screen.scrollback_lines() > 0) {
    const std::size_t offset = screen.scrollback_offset();
    const auto lines = static_cast<std::size_t>(count);
    screen.set_scrollback_offset(n > 0 ? std::min(offset + lines, screen.scrollback_lines())
                                       : (offset > lines ? offset - lines : 0));
  }
}

} // namespace

CellPos view_cell_at(const PaneTextArea& area, ImVec2 at) {
  return {
      static_cast<std::int32_t>(cell_index(at.y - area.origin.y, area.cell_height, area.size.rows)),
      cell_index(at.x - area.origin.x, area.cell_width, area.size.cols)};
}

PanePointerOutcome handle_pane_pointer(PaneViewState& view, TerminalScreen& screen,
                                       const ShellStatus& status, const PaneTextArea& area,
                                       const PanePointerInput& input,
                                       std::vector<PaneAction>& actions) {
  PanePointerOutcome outcome;
  if (input.clicked.has_value() || input.keyboard_click || input.drag_started) {
    actions.push_back(PaneAction::Focus);
  }
  const bool reporting = mouse_reporting_on(screen, status, input);
  if (reporting) {
    report_pointer_events(view, screen, area, input, outcome.bytes);
  } else {
    view.mouse_held = false;
    handle_selection(view, screen, area, input, outcome);
  }
  turn_wheel(view, screen, status, area, input, reporting, outcome.bytes);
  outcome.text_pointer = input.hovered && !reporting;
  outcome.open_menu = input.clicked == PointerButton::Secondary;
  return outcome;
}

namespace {

constexpr ImGuiMouseButton IMGUI_BUTTONS[] = {ImGuiMouseButton_Left, ImGuiMouseButton_Middle,
                                              ImGuiMouseButton_Right};

PointerButton pointer_button(ImGuiMouseButton button) {
  switch (button) {
  case ImGuiMouseButton_Right:
    return PointerButton::Secondary;
  case ImGuiMouseButton_Middle:
    return PointerButton::Middle;
  default:
    return PointerButton::Primary;
  }
}

bool inside(ImVec2 at, ImVec2 min, ImVec2 max) {
  return at.x >= min.x && at.y >= min.y && at.x < max.x && at.y < max.y;
}

} // namespace

PanePointerInput read_pane_pointer(ImGuiID id, ImVec2 body_min, ImVec2 body_max,
                                   std::span<const std::pair<ImVec2, ImVec2>> covers) {
  ImGuiContext& g = *GImGui;
  const ImGuiIO& io = g.IO;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImRect body(body_min, body_max);
  PanePointerInput input;
  ImGui::ItemAdd(body, id);
  if (g.ActiveId == id) {
    ImGui::KeepAliveID(id);
  }
  const bool valid = ImGui::IsMousePosValid();
  if (valid) {
    input.pointer = io.MousePos;
  }
  const bool covered = valid && std::any_of(covers.begin(), covers.end(), [&](const auto& cover) {
                         return inside(io.MousePos, cover.first, cover.second);
                       });
  input.hovered = valid && !covered && ImGui::ItemHoverable(body, id);
  input.primary_down = io.MouseDown[ImGuiMouseButton_Left];
  input.shift = io.KeyShift;
  input.scroll = (io.MouseWheel + io.MouseWheelH) * POINTS_PER_WHEEL_NOTCH;
  input.keyboard_click = g.NavActivatePressedId == id;
  if (valid && (io.MouseDelta.x != 0 || io.MouseDelta.y != 0)) {
    input.events.push_back({PointerEvent::Kind::Move, PointerButton::Primary, io.MousePos});
  }
  // Whether the press that holds the body has become a drag, kept by the kit for the body.
  bool& dragged = kit::kit_context().memory().get_or_make<bool>(kit::combine_id(id, "dragged"));
  const float threshold = io.MouseDragThreshold * io.MouseDragThreshold;
  for (const ImGuiMouseButton button : IMGUI_BUTTONS) {
    const PointerButton which = pointer_button(button);
    if (io.MouseClicked[button]) {
      input.events.push_back({PointerEvent::Kind::Press, which, io.MousePos});
      if (input.hovered && g.ActiveId != id) {
        // As ImGui's buttons take a press: the body holds the pointer until the release, and
        // the keyboard focus, which the page reads.
        ImGui::SetActiveID(id, window);
        g.ActiveIdMouseButton = button;
        ImGui::SetFocusID(id, window);
        ImGui::FocusWindow(window);
        dragged = false;
      }
    }
    const bool holds = g.ActiveId == id && g.ActiveIdMouseButton == button;
    if (holds && io.MouseDown[button] && !dragged &&
        io.MouseDragMaxDistanceSqr[button] >= threshold) {
      dragged = true;
      input.drag_started = true;
    }
    if (holds && button == ImGuiMouseButton_Left && io.MouseDown[button]) {
      input.press_origin = io.MouseClickedPos[button];
    }
    if (io.MouseReleased[button]) {
      input.events.push_back({PointerEvent::Kind::Release, which, io.MousePos});
      if (holds) {
        if (input.hovered && io.MouseDragMaxDistanceSqr[button] < threshold) {
          input.clicked = which;
          input.click_count = io.MouseClickedLastCount[button];
        }
        ImGui::ClearActiveID();
      }
    }
  }
  return input;
}

} // namespace quorvel::desktop

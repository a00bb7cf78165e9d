#include "quorvel/desktop/files/transfers/transfer_panel.h"

#include "quorvel/desktop/files/transfers/transfer_names.h"
#include "quorvel/desktop/files/transfers/transfer_row_texts.h"

#include "quorvel/desktop/file_dialogs/native_dialogs.h"
#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/file_widgets.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "quorvel/base/overloaded.h"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>

namespace quorvel::desktop {

namespace {

constexpr float HEADER_INSET = 12;
constexpr float BUTTON_GAP = 4;
constexpr float BUTTONS_RIGHT_MARGIN = 10;
constexpr float TEXT_GAP_AFTER_BUTTONS = 14;
constexpr float ICON_SIDE = 18;
constexpr float ICON_CENTRE_X = 22;
constexpr float TEXT_START = 42;
constexpr float NAME_TOP = 7;
constexpr float STATUS_TOP = 27;
constexpr float NAME_SHARE = 0.65f;
constexpr float DESTINATION_GAP = 10;
constexpr float TRACK_WIDTH = 130;
constexpr float TRACK_HEIGHT = 6;
constexpr float TRACK_RADIUS = 3;
constexpr float SHORTEST_BAR = 6;
// The track and the room left of it.
constexpr float PROGRESS_ROOM = 144;
constexpr kit::Colour TRACK_FILL = kit::BG;
constexpr kit::FontKey STATUS_FONT{kit::FontFamily::Proportional, 12.5f};

struct RowColours {
  kit::Colour status;
  kit::Colour line;
};

RowColours colours_of(const TransferStatus& status) {
  return std::visit(
      base::Overloaded{
          [](const TransferStatus::Waiting&) { return RowColours{kit::MUTED, kit::MUTED}; },
          [](const TransferStatus::Running&) { return RowColours{kit::ACCENT, kit::MUTED}; },
          [](const TransferStatus::Retrying&) { return RowColours{kit::AMBER, kit::AMBER}; },
          [](const TransferStatus::AlreadyExists&) { return RowColours{kit::AMBER, kit::AMBER}; },
          [](const TransferStatus::Skipped&) { return RowColours{kit::MUTED, kit::MUTED}; },
          [](const TransferStatus::Finished&) { return RowColours{kit::GREEN, kit::MUTED}; },
          [](const TransferStatus::Failed&) { return RowColours{kit::RED, kit::RED}; },
          [](const TransferStatus::Cancelled&) { return RowColours{kit::MUTED, kit::MUTED}; },
      },
      status.value);
}

// Places a control of `size` with its right edge at `right`, vertically centred on `middle`,
// and moves `right` past it and the gap.
kit::Response place_leftwards(float& right, float middle, ImVec2 size,
                              const std::function<kit::Response()>& add) {
  ImGui::SetCursorScreenPos(ImVec2(right - size.x, middle - size.y / 2));
  const kit::Response response = add();
  right = response.min.x - BUTTON_GAP;
  return response;
}

ImVec2 icon_button_size() {
  return {kit::ICON_BUTTON_SIDE, kit::ICON_BUTTON_SIDE};
}

ImVec2 accent_button_size(std::string_view text) {
  const ImVec2 size = kit::measure_text(text, kit::ACCENT_TEXT_FONT);
  return {size.x + 12, size.y + 8};
}

ImVec2 filled_button_size(std::string_view text) {
  return {kit::measure_text(text, kit::BUTTON_FONT).x + 26, kit::BUTTON_HEIGHT};
}

bool is_download(const Transfer& transfer) {
  return std::holds_alternative<TransferDirection::Download>(transfer.direction.value);
}

// The row's buttons, rightmost first; returns the left edge of the leftmost one.
float draw_row_buttons(const Transfer& transfer, const TransferState& state, float right,
                       float middle, std::optional<TransferRowAction>& action) {
  const std::uint64_t id = transfer.id;
  auto icon_button = [&](kit::IconKind icon, std::string_view tooltip, TransferRowAction asked) {
    const kit::Response response = place_leftwards(
        right, middle, icon_button_size(), [&] { return kit::add_icon_button(icon, tooltip); });
    if (response.clicked) {
      action = std::move(asked);
    }
  };
  auto remove_button = [&] {
    const bool deletes = is_download(transfer) && state.done != 0 &&
                         !std::holds_alternative<TransferStatus::Finished>(state.status.value);
    icon_button(kit::IconKind::Close, deletes ? REMOVE_AND_DELETE : kit::REMOVE_FROM_LIST,
                {TransferRowAction::Remove{id}});
  };
  std::visit(
      base::Overloaded{
          [&](const TransferStatus::AlreadyExists&) {
            const kit::Response response =
                place_leftwards(right, middle, filled_button_size(DECIDE), [] {
                  return kit::add_filled_button(kit::NO_ICON, DECIDE, kit::SECONDARY_BUTTON);
                });
            if (response.clicked) {
              action = TransferRowAction{TransferRowAction::Decide{id}};
            }
          },
          [](const TransferStatus::Skipped&) {},
          [&](const TransferStatus::Finished&) {
            remove_button();
            if (const auto* download =
                    std::get_if<TransferDirection::Download>(&transfer.direction.value)) {
              const kit::Response response =
                  place_leftwards(right, middle, accent_button_size(SHOW_IN_FOLDER),
                                  [] { return kit::add_accent_text_button(SHOW_IN_FOLDER); });
              if (response.clicked) {
                action = TransferRowAction{TransferRowAction::ShowInFolder{
                    download->local_folder /
                    numbered_file_name(transfer.name, state.keep_both_number)}};
              }
            }
          },
          [&](const TransferStatus::Failed&) {
            remove_button();
            icon_button(kit::IconKind::Refresh, RETRY_TRANSFER, {TransferRowAction::Retry{id}});
          },
          [&](const TransferStatus::Cancelled&) {
            remove_button();
            icon_button(kit::IconKind::Refresh, RETRY_TRANSFER, {TransferRowAction::Retry{id}});
          },
          // Waiting, running and retrying.
          [&](const auto&) {
            icon_button(kit::IconKind::Close, CANCEL_TRANSFER, {TransferRowAction::Cancel{id}});
          },
      },
      state.status.value);
  return right + BUTTON_GAP;
}

std::optional<std::string> row_tooltip(const TransferState& state, const kit::LaidOutText& line,
                                       const std::string& whole_line) {
  if (const auto* retrying = std::get_if<TransferStatus::Retrying>(&state.status.value)) {
    return retrying->error;
  }
  if (const auto* failed = std::get_if<TransferStatus::Failed>(&state.status.value);
      failed != nullptr && !failed->explanation.detail.empty()) {
    return fmt::format("{}\n{}", failed->explanation.title, failed->explanation.detail);
  }
  if (line.elided) {
    return whole_line;
  }
  return std::nullopt;
}

// The header between `left` and `right`, vertically centred on `middle`.
bool draw_header_between(const TransferSummary& summary, bool& collapsed, float left,
                         float right_end, float middle) {
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  // The controls first, from the right, so that the texts know where to stop.
  float right = right_end;
  const kit::Response fold = place_leftwards(right, middle, icon_button_size(), [&] {
    return collapsed ? kit::add_icon_button(kit::IconKind::ChevronUp, SHOW_TRANSFERS)
                     : kit::add_icon_button(kit::IconKind::ChevronDown, HIDE_TRANSFERS);
  });
  bool clear = false;
  if (summary.finished + summary.stopped != 0) {
    clear = place_leftwards(right, middle, accent_button_size(CLEAR_FINISHED), [] {
              return kit::add_accent_text_button(CLEAR_FINISHED);
            }).clicked;
  }

  const float gap = ImGui::GetStyle().ItemSpacing.x;
  float x = left;
  const kit::TextRect title =
      kit::paint_text_job(painter, x, middle, std::max(right - x, 0.0f), TRANSFERS_TITLE,
                          {kit::semibold_font(), 14}, kit::TEXT);
  x = title.max.x + gap;
  const std::string counts = transfer_counts_line(summary);
  if (!counts.empty()) {
    const kit::TextRect counted = kit::paint_text_job(painter, x, middle, std::max(right - x, 0.0f),
                                                      counts, kit::BODY_FONT, kit::MUTED);
    x = counted.max.x + gap;
  }
  if (summary.to_decide != 0) {
    const std::string badge = fmt::format(fmt::runtime(TO_DECIDE_FORMAT), summary.to_decide);
    const ImVec2 size = kit::measure_text(badge, kit::BADGE_FONT);
    ImGui::SetCursorScreenPos(ImVec2(x, middle - (size.y + 6) / 2));
    kit::add_pill_badge(badge, kit::AMBER);
  }
  if (fold.clicked) {
    collapsed = !collapsed;
  }
  return clear;
}

} // namespace

bool draw_transfer_header(const TransferSummary& summary, bool& collapsed) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float height = ImGui::GetFrameHeight();
  const float width = ImGui::GetContentRegionAvail().x;
  const bool clear =
      draw_header_between(summary, collapsed, start.x, start.x + width, start.y + height / 2);
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, height));
  return clear;
}

void draw_transfer_row(const Transfer& transfer, base::Clock::time_point now,
                       std::optional<TransferRowAction>& action) {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max(min.x + ImGui::GetContentRegionAvail().x, min.y + TRANSFER_ROW_HEIGHT);
  const float middle = (min.y + max.y) / 2;
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  painter.AddLine(min, ImVec2(max.x, min.y), kit::to_imgui(kit::BORDER), 1.0f);

  ImGui::PushID(static_cast<int>(transfer.id & 0x7fffffff));
  ImGui::PushID(static_cast<int>(transfer.id >> 31));
  std::optional<std::string> tooltip;
  {
    std::lock_guard lock(transfer.state->mu);
    const TransferState& state = transfer.state->state;
    const bool running = std::holds_alternative<TransferStatus::Running>(state.status.value);
    const std::string line =
        transfer_status_line(state, transfer.machine_name, running ? recent_speed(state, now) : 0);
    const RowColours colours = colours_of(state.status);

    const kit::IconKind icon = std::holds_alternative<TransferStatus::Finished>(state.status.value)
                                   ? kit::IconKind::Check
                               : is_download(transfer) ? kit::IconKind::Download
                                                       : kit::IconKind::Upload;
    const ImVec2 icon_centre(min.x + ICON_CENTRE_X, middle);
    kit::paint_icon(painter, ImVec2(icon_centre.x - ICON_SIDE / 2, middle - ICON_SIDE / 2),
                    ImVec2(icon_centre.x + ICON_SIDE / 2, middle + ICON_SIDE / 2), icon,
                    colours.status);

    const float buttons_left =
        draw_row_buttons(transfer, state, max.x - BUTTONS_RIGHT_MARGIN, middle, action);
    float text_limit = buttons_left - TEXT_GAP_AFTER_BUTTONS;

    const bool moving = std::holds_alternative<TransferStatus::Waiting>(state.status.value) ||
                        running ||
                        std::holds_alternative<TransferStatus::Retrying>(state.status.value);
    if (moving && state.done != 0 && state.total) {
      const ImVec2 track_min(text_limit - TRACK_WIDTH, middle - TRACK_HEIGHT / 2);
      const ImVec2 track_max(text_limit, middle + TRACK_HEIGHT / 2);
      painter.AddRectFilled(track_min, track_max, kit::to_imgui(TRACK_FILL), TRACK_RADIUS);
      const double fraction =
          *state.total == 0
              ? 1.0
              : std::min(1.0, static_cast<double>(state.done) / static_cast<double>(*state.total));
      const float bar = std::max(static_cast<float>(TRACK_WIDTH * fraction), SHORTEST_BAR);
      painter.AddRectFilled(track_min, ImVec2(track_min.x + bar, track_max.y),
                            kit::to_imgui(colours.status), TRACK_RADIUS);
      text_limit -= PROGRESS_ROOM;
    }

    const float text_start = min.x + TEXT_START;
    const float text_width = std::max(text_limit - text_start, 0.0f);
    const kit::LaidOutText name =
        kit::layout_elided_text(numbered_file_name(transfer.name, state.keep_both_number),
                                {kit::semibold_font(), 14}, kit::TEXT, NAME_SHARE * text_width);
    const ImVec2 name_at(text_start, min.y + NAME_TOP);
    kit::paint_text(painter, name_at, name);
    const kit::LaidOutText destination =
        kit::layout_elided_text(transfer_destination_text(transfer), kit::SMALL_FONT, kit::MUTED,
                                text_width - name.size.x - DESTINATION_GAP);
    kit::paint_text(painter,
                    ImVec2(name_at.x + name.size.x + DESTINATION_GAP,
                           name_at.y + name.size.y - 1 - destination.size.y),
                    destination);
    const kit::LaidOutText status =
        kit::layout_elided_text(line, STATUS_FONT, colours.line, text_width);
    kit::paint_text(painter, ImVec2(text_start, min.y + STATUS_TOP), status);
    tooltip = row_tooltip(state, status, line);
  }
  // The row itself, over what was placed in it: hovering it away from its buttons shows the
  // tooltip, and a button keeps its own.
  const bool on_button = ImGui::IsAnyItemHovered();
  ImGui::SetCursorScreenPos(min);
  ImGui::Dummy(ImVec2(max.x - min.x, TRANSFER_ROW_HEIGHT));
  if (tooltip && !on_button && ImGui::IsItemHovered()) {
    ImGui::SetTooltip("%s", tooltip->c_str());
  }
  ImGui::PopID();
  ImGui::PopID();
}

TransferPanelAsked draw_transfer_rows(TransfersPanelState& panel,
                                      const std::vector<Transfer>& transfers,
                                      const TransferSummary& summary, base::Clock::time_point now) {
  TransferPanelAsked asked;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  const ImVec2 strip = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  asked.clear_finished =
      draw_header_between(summary, panel.collapsed, strip.x + HEADER_INSET,
                          strip.x + width - HEADER_INSET, strip.y + TRANSFER_HEADER_HEIGHT / 2);
  ImGui::SetCursorScreenPos(strip);
  ImGui::Dummy(ImVec2(width, TRANSFER_HEADER_HEIGHT));
  if (!panel.collapsed) {
    const std::vector<std::size_t> order = transfer_row_order(transfers);
    if (ImGui::BeginChild(TRANSFER_ROWS_ID.data(), ImVec2(0, 0), false)) {
      const float top = ImGui::GetScrollY();
      const float bottom = top + ImGui::GetWindowHeight();
      const std::size_t count = order.size();
      std::size_t first =
          static_cast<std::size_t>(std::max(0.0f, std::floor(top / TRANSFER_ROW_HEIGHT)));
      std::size_t end =
          static_cast<std::size_t>(std::max(0.0f, std::ceil(bottom / TRANSFER_ROW_HEIGHT))) + 1;
      if (end > count) {
        const std::size_t over = end - count;
        end = count;
        first = first > over ? first - over : 0;
      }
      const ImVec2 origin = ImGui::GetCursorScreenPos();
      for (std::size_t row = first; row < end; ++row) {
        ImGui::SetCursorScreenPos(
            ImVec2(origin.x, origin.y + static_cast<float>(row) * TRANSFER_ROW_HEIGHT));
        draw_transfer_row(transfers[order[row]], now, asked.row);
      }
      // The whole list's height, so that the scroll area knows it.
      ImGui::SetCursorScreenPos(origin);
      ImGui::Dummy(ImVec2(1, static_cast<float>(count) * TRANSFER_ROW_HEIGHT));
    }
    ImGui::EndChild();
  }
  ImGui::PopStyleVar();
  return asked;
}

void apply_transfer_panel_asked(TransfersPanelState& panel, TransferList& list,
                                const TransferPanelAsked& asked, const ActionRunner& runner,
                                const ShowInFolder& show_in_folder) {
  if (asked.row) {
    std::visit(base::Overloaded{
                   [&](const TransferRowAction::Cancel& cancel) { list.cancel(cancel.id); },
                   [&](const TransferRowAction::Retry& retry) { list.retry(retry.id); },
                   [&](const TransferRowAction::Remove& remove) { list.remove(remove.id); },
                   [&](const TransferRowAction::Decide& decide) {
                     if (Transfer* transfer = list.find(decide.id)) {
                       transfer->question_dismissed = false;
                     }
                   },
                   [&](const TransferRowAction::ShowInFolder& show) {
                     replace_action(panel.reveal, show_in_folder(runner, show.file));
                   },
               },
               asked.row->value);
  }
  if (asked.clear_finished) {
    list.clear_finished();
  }
}

} // namespace quorvel::desktop

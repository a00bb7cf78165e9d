#include "quorvel/desktop/files/list/file_list.h"

#include "quorvel/desktop/files/editor/editor_text.h"
#include "quorvel/desktop/files/list/entry_menus.h"
#include "quorvel/desktop/files/paths/remote_path.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/kit/short_texts.h"
#include "quorvel/desktop/kit/sort_header.h"
#include "quorvel/desktop/kit/text_layout.h"

#include <fmt/core.h>
#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <utility>

namespace quorvel::desktop::files {
namespace {

constexpr kit::FontKey NAME_FONT{kit::FontFamily::Proportional, 14.0f};
constexpr kit::FontKey DETAIL_FONT{kit::FontFamily::Proportional, 13.0f};
// The accent at alpha 36 and 140 of 255.
constexpr kit::Colour SELECTED_FILL = kit::shade(kit::ACCENT, kit::TINT);
constexpr kit::Colour CURSOR_RING = kit::shade(kit::ACCENT, 140.0f / 255.0f);
constexpr float ROW_ROUNDING = 7.0f;
constexpr float NAME_LEFT = 42.0f;
constexpr float NAME_RESERVED = 306.0f;
constexpr float SIZE_RIGHT = 158.0f;
constexpr float MODIFIED_LEFT = 132.0f;

std::uint64_t now_ms_since_1970() {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return since.count() > 0 ? static_cast<std::uint64_t>(since.count()) : 0;
}

// The same in every window the list draws in.
std::uint64_t list_focus_key() {
  return kit::combine_id(kit::combine_id(0, "files-page"), "list");
}

kit::IconKind entry_icon(proto::FileKind kind) {
  switch (kind) {
  case proto::FileKind::Dir:
    return kit::IconKind::Files;
  case proto::FileKind::Symlink:
    return kit::IconKind::OpenOut;
  case proto::FileKind::File:
  case proto::FileKind::Other:
    return kit::IconKind::File;
  }
  return kit::IconKind::File;
}

kit::IconKind error_icon(FileErrorKind kind) {
  switch (kind) {
  case FileErrorKind::NotAllowed:
  case FileErrorKind::NoPermission:
  case FileErrorKind::MacPrivacy:
  case FileErrorKind::AdminPasswordRejected:
  case FileErrorKind::AdminNotPossible:
    return kit::IconKind::Shield;
  case FileErrorKind::Gone:
    return kit::IconKind::Search;
  case FileErrorKind::Unreachable:
    return kit::IconKind::Machine;
  case FileErrorKind::Other:
    return kit::IconKind::Files;
  }
  return kit::IconKind::Files;
}

void show_error_panel(const FolderBrowser& browser, const FileErrorText& error,
                      const MachineEntry& machine, bool admin_mode, PageActions& actions) {
  const bool offer_admin =
      error.kind == FileErrorKind::NoPermission && machine.admin_possible && !admin_mode;
  const bool offer_parent = parent_remote_path(browser.path).has_value() &&
                            error.kind != FileErrorKind::NotAllowed &&
                            error.kind != FileErrorKind::Unreachable;
  kit::show_empty_state(error_icon(error.kind), error.title, error.detail, [&] {
    if (offer_admin) {
      if (kit::add_filled_button(kit::IconKind::Shield, OPEN_AS_ADMINISTRATOR, kit::PRIMARY_BUTTON)
              .clicked) {
        actions.push_back(page_action::AdminMode{true});
      }
      ImGui::SameLine();
    }
    if (offer_parent) {
      if (kit::add_filled_button(kit::IconKind::ArrowUp, OPEN_PARENT_FOLDER, kit::SECONDARY_BUTTON)
              .clicked) {
        actions.push_back(page_action::Up{});
      }
      ImGui::SameLine();
    }
    if (kit::add_enabled_button(!browser.pending_load.has_value(), kit::NO_ICON,
                                kit::TRY_AGAIN_BUTTON, kit::SECONDARY_BUTTON)
            .clicked) {
      actions.push_back(page_action::Refresh{});
    }
  });
}

// The position in the display order that is the cursor's, when it is on show.
std::optional<std::size_t> cursor_position(const FolderView& view) {
  if (!view.cursor) {
    return std::nullopt;
  }
  const auto found = std::find(view.visible_order.begin(), view.visible_order.end(), *view.cursor);
  if (found == view.visible_order.end()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(found - view.visible_order.begin());
}

// A click of either button on the current window outside its items empties the selection;
// true when the secondary one was let go there, which opens the background menu.
bool take_background_click(FolderBrowser& browser) {
  const bool over_empty_part = ImGui::IsWindowHovered() && !ImGui::IsAnyItemHovered();
  if (over_empty_part && !browser.fresh_folder &&
      (ImGui::IsMouseClicked(ImGuiMouseButton_Left) ||
       ImGui::IsMouseClicked(ImGuiMouseButton_Right))) {
    clear_selection(browser);
  }
  return over_empty_part && ImGui::IsMouseReleased(ImGuiMouseButton_Right);
}

// Opened and drawn from the list area itself, never from the dimmed rows' window, so that the
// menu is never faded with them.
void show_background_menu(bool open, bool writable, PageActions& actions) {
  if (open) {
    ImGui::OpenPopup("background-menu");
  }
  if (ImGui::BeginPopup("background-menu")) {
    background_menu(writable, actions);
    ImGui::EndPopup();
  }
}

} // namespace

std::string modified_text(std::uint64_t modified_ms, std::uint64_t now_ms) {
  const std::uint64_t past = modified_ms < now_ms ? now_ms - modified_ms : 0;
  const std::uint64_t ahead = modified_ms > now_ms ? modified_ms - now_ms : 0;
  if (past <= RELATIVE_TIME_PAST_MS && ahead <= RELATIVE_TIME_FUTURE_MS) {
    return kit::format_time_ago(static_cast<std::int64_t>(modified_ms),
                                static_cast<std::int64_t>(now_ms));
  }
  return format_file_date(modified_ms, DateStyle::Day);
}

void select_only_entry(FolderView& view, std::size_t entry) {
  std::fill(view.selected.begin(), view.selected.end(), false);
  if (entry < view.selected.size()) {
    view.selected[entry] = true;
  }
  view.cursor = entry;
  view.anchor = entry;
  recount_selection(view);
}

void apply_primary_click(FolderBrowser& browser, std::size_t entry, ClickKind kind) {
  if (!browser.view || entry >= browser.view->selected.size()) {
    return;
  }
  FolderView& view = *browser.view;
  switch (kind) {
  case ClickKind::Shift:
    select_range_to(browser, entry);
    return;
  case ClickKind::Command:
    view.selected[entry] = !view.selected[entry];
    view.cursor = entry;
    view.anchor = entry;
    recount_selection(view);
    return;
  case ClickKind::Plain:
    select_only_entry(view, entry);
    return;
  }
}

void draw_list_header(const SortSetting& sort, PageActions& actions) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float left = at.x;
  const float right = at.x + ImGui::GetContentRegionAvail().x;
  const float top = at.y;
  const float bottom = at.y + FILE_LIST_ROW_HEIGHT;
  struct Column {
    SortColumn column;
    std::string_view label;
    float min_x;
    float max_x;
    bool right_aligned;
  };
  const Column columns[] = {
      {SortColumn::Name, COLUMN_NAME, left + 42, right - 258, false},
      {SortColumn::Size, COLUMN_SIZE, right - 250, right - 158, true},
      {SortColumn::Modified, COLUMN_MODIFIED, right - 132, right - 8, false},
  };
  for (const Column& c : columns) {
    if (kit::add_sort_header(c.label, header_arrow(sort, c.column), ImVec2(c.min_x, top),
                             ImVec2(c.max_x, bottom), c.right_aligned)
            .clicked) {
      actions.push_back(page_action::SortBy{c.column});
    }
  }
  ImGui::SetCursorScreenPos(at);
  ImGui::Dummy(ImVec2(right - left, FILE_LIST_ROW_HEIGHT));
  ImGui::GetWindowDrawList()->AddLine(ImVec2(left, bottom - 0.5f), ImVec2(right, bottom - 0.5f),
                                      kit::to_imgui(kit::BORDER), 1.0f);
}

void draw_file_row(FolderBrowser& browser, std::size_t entry, std::string_view folder,
                   const RowFlags& flags, PageActions& actions) {
  FolderView& view = *browser.view;
  if (entry >= view.entries.size() || entry >= view.selected.size()) {
    return;
  }
  const ListedEntry& listed = view.entries[entry];
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const float left = at.x;
  const float right = at.x + width;
  const float top = at.y;
  const float bottom = at.y + FILE_LIST_ROW_HEIGHT;
  const float mid = (top + bottom) / 2;

  ImGui::PushID("files-page");
  ImGui::PushID("row");
  ImGui::PushID(static_cast<int>(entry));
  ImGui::BeginDisabled(flags.fresh_folder);
  ImGui::InvisibleButton("entry", ImVec2(std::max(width, 1.0f), FILE_LIST_ROW_HEIGHT),
                         ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
  const bool hovered = ImGui::IsItemHovered();
  const bool primary = !flags.fresh_folder && ImGui::IsItemClicked(ImGuiMouseButton_Left);
  const bool activated = !flags.fresh_folder && ImGui::IsItemActivated() && !primary &&
                         !ImGui::IsItemClicked(ImGuiMouseButton_Right) &&
                         !ImGui::IsMouseDown(ImGuiMouseButton_Right);
  const bool secondary = !flags.fresh_folder && ImGui::IsItemClicked(ImGuiMouseButton_Right);
  const bool double_click = primary && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
  ImGui::EndDisabled();

  ImDrawList& painter = *ImGui::GetWindowDrawList();
  const ImVec2 box_min(left + 4, top + 1);
  const ImVec2 box_max(right - 4, bottom - 1);
  if (view.selected[entry]) {
    painter.AddRectFilled(box_min, box_max, kit::to_imgui(SELECTED_FILL), ROW_ROUNDING);
  } else if (hovered) {
    painter.AddRectFilled(box_min, box_max, kit::to_imgui(kit::SURFACE), ROW_ROUNDING);
  }
  if (flags.focused && view.cursor == entry) {
    painter.AddRect(box_min, box_max, kit::to_imgui(CURSOR_RING), ROW_ROUNDING, 0, 1.0f);
  }
  const kit::Colour icon_colour = listed.kind == proto::FileKind::Dir ? kit::ACCENT : kit::MUTED;
  kit::paint_icon(painter, ImVec2(left + 24 - 9, mid - 9), ImVec2(left + 24 + 9, mid + 9),
                  entry_icon(listed.kind), icon_colour);
  const kit::LaidOutText name =
      kit::layout_elided_text(listed.name, NAME_FONT, kit::TEXT, right - left - NAME_RESERVED);
  kit::paint_text(painter, ImVec2(left + NAME_LEFT, mid - name.size.y / 2), name);
  if (listed.kind == proto::FileKind::File) {
    const std::string size = kit::byte_count_text(listed.size);
    const ImVec2 size_extent = kit::measure_text(size, DETAIL_FONT);
    kit::paint_text_job(painter, right - SIZE_RIGHT - size_extent.x, mid, size_extent.x + 1, size,
                        DETAIL_FONT, kit::MUTED);
  }
  if (listed.modified_ms) {
    const std::string modified = modified_text(*listed.modified_ms, now_ms_since_1970());
    kit::paint_text_job(painter, right - MODIFIED_LEFT, mid, MODIFIED_LEFT, modified, DETAIL_FONT,
                        kit::MUTED);
  }

  if (hovered) {
    const float pointer_x = ImGui::GetIO().MousePos.x;
    if (pointer_x >= right - MODIFIED_LEFT && listed.modified_ms) {
      const std::string full = format_file_date(*listed.modified_ms, DateStyle::DayAndTime);
      ImGui::SetTooltip("%s", full.c_str());
    } else if (name.elided) {
      ImGui::SetTooltip("%s", listed.name.c_str());
    } else if (listed.kind == proto::FileKind::Symlink) {
      ImGui::SetTooltip("%.*s", static_cast<int>(LINK_TOOLTIP.size()), LINK_TOOLTIP.data());
    }
  }

  if (primary || secondary || activated) {
    kit::give_list_focus(list_focus_key());
  }
  if (double_click) {
    select_only_entry(view, entry);
    actions.push_back(page_action::OpenSelected{});
  } else if (primary || activated) {
    const ImGuiIO& io = ImGui::GetIO();
    const ClickKind kind = io.KeyShift  ? ClickKind::Shift
                           : io.KeyCtrl ? ClickKind::Command
                                        : ClickKind::Plain;
    apply_primary_click(browser, entry, kind);
  }
  if (secondary && !view.selected[entry]) {
    select_only_entry(view, entry);
  }

  if (!flags.fresh_folder && ImGui::BeginPopupContextItem("menu")) {
    const RowMenuData data{
        .selected_files = view.selected_files,
        .selected_bytes = view.selected_bytes,
        .selected_folders = view.selected_folders,
        .kind = listed.kind,
        .opens_as_text = listed.kind != proto::FileKind::File || is_text_file_name(listed.name),
        .writable = flags.writable,
        .full_path = join_remote_path(folder, listed.name),
    };
    entry_menu(data, actions);
    ImGui::EndPopup();
  }
  ImGui::PopID();
  ImGui::PopID();
  ImGui::PopID();
}

void show_list_empty_state(FolderBrowser& browser, const MachineEntry& machine,
                           const SortSetting& sort, PageActions& actions) {
  const std::string trimmed = prepare_filter(browser.filter_text);
  if (!trimmed.empty()) {
    std::string_view shown = browser.filter_text;
    while (!shown.empty() && std::isspace(static_cast<unsigned char>(shown.front()))) {
      shown.remove_prefix(1);
    }
    while (!shown.empty() && std::isspace(static_cast<unsigned char>(shown.back()))) {
      shown.remove_suffix(1);
    }
    const std::string title = fmt::format(fmt::runtime(NOTHING_CONTAINS), shown);
    kit::show_empty_state(kit::IconKind::Search, title, FILTER_LOOKS_HERE_ONLY, [&] {
      if (kit::add_filled_button(kit::NO_ICON, CLEAR_FILTER, kit::SECONDARY_BUTTON).clicked) {
        browser.filter_text.clear();
        actions.push_back(page_action::Reapply{});
      }
    });
    return;
  }
  const std::size_t listed = browser.view ? browser.view->entries.size() : 0;
  if (sort.show_hidden || listed == 0) {
    kit::show_empty_state(kit::IconKind::Files, FOLDER_IS_EMPTY,
                          machine.can_write ? DRAG_TO_UPLOAD : std::string_view{}, [] {});
    return;
  }
  const std::string title =
      listed == 1 ? std::string(ONLY_A_HIDDEN_FILE)
                  : fmt::format(fmt::runtime(ONLY_HIDDEN_FILES), kit::format_with_commas(listed));
  kit::show_empty_state(kit::IconKind::EyeOff, title, HIDDEN_NAMES_RULE, [&] {
    if (kit::add_filled_button(kit::NO_ICON, SHOW_HIDDEN_FILES, kit::SECONDARY_BUTTON).clicked) {
      actions.push_back(page_action::ToggleHidden{});
    }
  });
}

void show_mac_privacy_note(const MachineEntry& machine, double seconds_loading, ImVec2 min,
                           ImVec2 max) {
  if (seconds_loading < MAC_PRIVACY_NOTE_SECONDS) {
    kit::kit_context().requests().repaint_after(ImGui::GetTime(),
                                                MAC_PRIVACY_NOTE_SECONDS - seconds_loading);
    return;
  }
  const std::string note = fmt::format(fmt::runtime(MAC_PRIVACY_NOTE), machine.name, machine.name);
  const float wrap = std::max(std::min(max.x - min.x - 60, 520.0f), 1.0f);
  kit::TextSection section{note, NAME_FONT, kit::TEXT};
  const kit::TextLayout layout = kit::layout_sections({&section, 1}, wrap);
  const float centre_x = (min.x + max.x) / 2;
  const ImVec2 text_at(std::round(centre_x - layout.size.x / 2), (min.y + max.y) / 2 + 40);
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  const ImVec2 box_min(text_at.x - 14, text_at.y - 10);
  const ImVec2 box_max(text_at.x + layout.size.x + 14, text_at.y + layout.size.y + 10);
  painter.AddRectFilled(box_min, box_max, kit::to_imgui(kit::SURFACE), ROW_ROUNDING);
  painter.AddRect(box_min, box_max, kit::to_imgui(kit::BORDER), ROW_ROUNDING, 0, 1.0f);
  kit::paint_layout(painter, text_at, layout);
}

void show_loading_indicator(const MachineEntry& machine, double seconds_loading) {
  const auto snap = [](float v) {
    return std::round(v * 32) / 32;
  };
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 extent = ImGui::GetContentRegionAvail();
  const ImVec2 min(snap(at.x), snap(at.y));
  const ImVec2 max(snap(at.x + extent.x), snap(at.y + extent.y));
  ImGui::SetCursorScreenPos(ImVec2(snap((min.x + max.x - LOADING_SPINNER_SIZE) / 2),
                                   snap((min.y + max.y - LOADING_SPINNER_SIZE) / 2)));
  kit::add_spinner(LOADING_SPINNER_SIZE, kit::ACCENT);
  if (machine.is_macos) {
    show_mac_privacy_note(machine, seconds_loading, min, max);
  }
}

void draw_file_list(FolderBrowser& browser, const MachineEntry& machine, bool admin_mode,
                    const SortSetting& sort, PageActions& actions, base::Clock::time_point now) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  struct PopSpacing {
    ~PopSpacing() { ImGui::PopStyleVar(); }
  } pop_spacing;
  if (browser.load_error && !browser.fresh_folder) {
    show_error_panel(browser, *browser.load_error, machine, admin_mode, actions);
    return;
  }
  if (!browser.view || browser.load_error) {
    show_loading_indicator(machine, seconds_loading(browser, now));
    return;
  }
  const RowFlags flags{
      .focused = kit::is_list_focus(list_focus_key()),
      .fresh_folder = browser.fresh_folder,
      .writable = machine.can_write && machine.online && !browser.fresh_folder,
  };

  // The whole list area is a window of its own, so that a click on its empty part (around the
  // header, below the rows) is told from the page's other clicks.
  ImGui::BeginChild(LIST_AREA_ID.data(), ImVec2(0, 0), false, ImGuiWindowFlags_NoScrollbar);
  struct EndArea {
    ~EndArea() { ImGui::EndChild(); }
  } end_area;
  draw_list_header(sort, actions);
  FolderView& view = *browser.view;
  if (view.visible_order.empty()) {
    show_list_empty_state(browser, machine, sort, actions);
    show_background_menu(take_background_click(browser), flags.writable, actions);
    return;
  }
  if (browser.fresh_folder) {
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * FRESH_FOLDER_OPACITY);
  }
  ImGui::BeginChild("entries", ImVec2(0, 0), false);
  if (std::exchange(browser.scroll_to_top, false)) {
    ImGui::SetScrollY(0);
  }
  if (std::exchange(browser.reveal_cursor, false)) {
    if (const auto position = cursor_position(view)) {
      const float row_top = static_cast<float>(*position) * FILE_LIST_ROW_HEIGHT;
      const float row_bottom = row_top + FILE_LIST_ROW_HEIGHT;
      const float shown_top = ImGui::GetScrollY();
      const float shown_bottom = shown_top + ImGui::GetWindowHeight();
      if (row_top < shown_top) {
        ImGui::SetScrollY(row_top);
      } else if (row_bottom > shown_bottom) {
        ImGui::SetScrollY(row_bottom - ImGui::GetWindowHeight());
      }
    }
  }
  const std::string folder = browser.path;
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(view.visible_order.size()), FILE_LIST_ROW_HEIGHT);
  while (clipper.Step()) {
    for (int position = clipper.DisplayStart; position < clipper.DisplayEnd; ++position) {
      draw_file_row(browser, view.visible_order[static_cast<std::size_t>(position)], folder, flags,
                    actions);
    }
  }
  const bool below_rows_asked = take_background_click(browser);
  ImGui::EndChild();
  if (browser.fresh_folder) {
    ImGui::PopStyleVar();
  }
  const bool around_rows_asked = take_background_click(browser);
  show_background_menu(below_rows_asked || around_rows_asked, flags.writable, actions);
}

} // namespace quorvel::desktop::files

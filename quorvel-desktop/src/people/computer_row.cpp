/*
 * Draws a computer as one clickable row with a popup, where a computer is a span of device
 * pointers. The status, description and column widths are worked out by functions that draw
 * nothing, and show_computer_row measures the status text before it divides the rest of the row
 * between name and description. What the popup holds is up to the caller's callback. Widget ids
 * come from device ids, so rows and parts with equal names stay apart.
 */
#include "quorvel/desktop/people/computer_row.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/kit/text_layout.h"
#include "quorvel/desktop/machine_actions/machine_actions.h"
#include "quorvel/desktop/page_parts/device_lines.h"
#include "quorvel/desktop/session/device_choices.h"

#include "quorvel/base/code_points.h"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace quorvel::desktop {

namespace {

constexpr kit::FontKey ROW_NAME_FONT{kit::FontFamily::Proportional, 14.0f};
constexpr kit::FontKey ROW_STATUS_FONT{kit::FontFamily::Proportional, 13.0f};
constexpr float ROW_DOT_LEFT = 14;
constexpr float ROW_DOT_RADIUS = 3.5f;
constexpr float ROW_ICON_SIZE = 14;
constexpr float ROW_NAME_LEFT = 28;
constexpr float ROW_STATUS_GAP = 30;
constexpr float ROW_NAME_GAP = 12;
constexpr float ROW_CORNER_RADIUS = 7;

// device_kind_of may give no kind; an empty optional is unequal to CommandLine, so such a device
// counts as an ordinary part.
bool is_command_line_part(const proto::Device& device) {
  return device_kind_of(device) == ClientKind::CommandLine;
}

std::string_view lower_kind_label_of(ClientKind kind) {
  switch (kind) {
  case ClientKind::NetworkService:
    return "private network";
  case ClientKind::CommandLine:
    return "command line";
  case ClientKind::App:
    return "app";
  }
  // Reached only if kind holds a value outside the enumerators, as the switch returns for each
  // named one.
  return "app";
}

} // namespace

// Command line parts are left out, so a computer whose command line alone is online counts as
// offline. An empty span gives false too.
bool is_computer_online(std::span<const proto::Device* const> devices) {
  return std::ranges::any_of(devices, [](const proto::Device* device) {
    return device->online && !is_command_line_part(*device);
  });
}

// Tries three answers in order: online, the status text of the part seen last, and, if there is
// nothing but command line parts, the text that says so.
ComputerStatus computer_status(std::span<const proto::Device* const> devices,
                               std::uint64_t now_ms) {
  if (is_computer_online(devices)) {
    return {"Online", kit::GREEN};
  }
  const proto::Device* seen_last = nullptr;
  for (const proto::Device* device : devices) {
    if (is_command_line_part(*device)) {
      continue;
    }
    // Never seen counts as earliest; ">=" lets the later device win a tie.
    if (seen_last == nullptr ||
        device->last_seen_ms.value_or(0) >= seen_last->last_seen_ms.value_or(0)) {
      seen_last = device;
    }
  }
  // Still null when the loop skipped each device as a command line part, or when there was no
  // device.
  if (seen_last == nullptr) {
    return {std::string(ONLY_WHILE_A_COMMAND_RUNS), DIMMED_STATUS};
  }
  return {device_status_text(*seen_last, now_ms), DIMMED_STATUS};
}

// The system is taken from the first device, so the span must hold the devices of one computer.
// Kinds keep the order of the devices, and a device without a kind adds none. The labels are lower
// case because the first letter is capitalized after joining.
std::string computer_description(std::span<const proto::Device* const> devices) {
  std::vector<std::string> kinds;
  for (const proto::Device* device : devices) {
    if (const std::optional<ClientKind> kind = device_kind_of(*device)) {
      kinds.emplace_back(lower_kind_label_of(*kind));
    }
  }
  const std::string system = devices.empty() ? std::string() : os_word(devices.front()->info.os);
  return fmt::format("{} \u00b7 {}", system,
                     kit::capitalize_first_letter(kit::join_with_and(kinds)));
}

// A row of 400 with a status of 60 leaves 400 - 28 - 60 - 30 = 282 of room, of which the name gets
// 0.4 * 282 = 112.8 unless the column's maximum is smaller. A row too narrow for the fixed parts
// gives 0 for both.
ComputerRowColumns computer_row_columns(float row_width, float status_width) {
  const float room = std::max(row_width - ROW_NAME_LEFT - status_width - ROW_STATUS_GAP, 0.0f);
  return {room, std::min(0.4f * room, COMPUTER_NAME_COLUMN_MAX)};
}

std::string computer_row_label(std::string_view name, std::span<const proto::Device* const> devices,
                               std::uint64_t now_ms) {
  return fmt::format("{}, {}, {}", name, computer_description(devices),
                     computer_status(devices, now_ms).text);
}

// While the own device is unknown, own is null and no device counts as own.
bool is_own_device(const proto::Device& device, const proto::Device* own) {
  return own != nullptr && own->id == device.id;
}

void show_computer_row(std::string_view name, std::span<const proto::Device* const> devices,
                       const proto::Device* own,
                       const std::function<void(bool is_this_computer)>& popup_body,
                       std::uint64_t now_ms) {
  if (devices.empty()) {
    return;
  }
  // The first device names the row, so its popup stays open while the list is rebuilt.
  push_device_id(*devices.front());
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const ImVec2 max(min.x + width, min.y + COMPUTER_ROW_HEIGHT);
  // The dummy claims the row's space in the layout. The rest of the row is painted at absolute
  // positions over it, which does not move the cursor.
  ImGui::Dummy(ImVec2(width, COMPUTER_ROW_HEIGHT));
  const kit::Response row = kit::add_area_button(min, max, ImGui::GetID("computer-row"));
  if (row.clicked) {
    // Opening, asking and beginning the popup use the same name, and that name is hashed with the
    // id stack, so the three calls must stay between push_device_id and PopID.
    ImGui::OpenPopup("popup");
  }
  const bool popup_open = ImGui::IsPopupOpen("popup");

  ImDrawList& painter = *ImGui::GetWindowDrawList();
  if (row.hovered || popup_open) {
    painter.AddRectFilled(min, max, kit::to_imgui(kit::SURFACE), ROW_CORNER_RADIUS);
  }
  const float middle = (min.y + max.y) / 2;
  const ComputerStatus status = computer_status(devices, now_ms);
  // A computer known only by its command line gets a terminal icon centred where the status dot
  // would be.
  if (devices.size() == 1 && is_command_line_part(*devices.front())) {
    kit::paint_icon(painter,
                    ImVec2(min.x + ROW_DOT_LEFT - ROW_ICON_SIZE / 2, middle - ROW_ICON_SIZE / 2),
                    ImVec2(min.x + ROW_DOT_LEFT + ROW_ICON_SIZE / 2, middle + ROW_ICON_SIZE / 2),
                    kit::IconKind::Terminal, kit::MUTED);
  } else {
    painter.AddCircleFilled(ImVec2(min.x + ROW_DOT_LEFT, middle), ROW_DOT_RADIUS,
                            kit::to_imgui(status.colour));
  }
  // The status sits at the right edge and keeps its full width, so it is measured before the
  // columns are worked out.
  const ImVec2 status_size = kit::measure_text(status.text, ROW_STATUS_FONT);
  const ComputerRowColumns columns = computer_row_columns(width, status_size.x);
  // The name gives up 12 of its column as a gap before the description; the lower bound of 0
  // covers columns narrower than that gap.
  kit::paint_text_job(painter, min.x + ROW_NAME_LEFT, middle,
                      std::max(columns.name_column - ROW_NAME_GAP, 0.0f), name, ROW_NAME_FONT,
                      kit::TEXT);
  kit::paint_text_job(painter, min.x + ROW_NAME_LEFT + columns.name_column, middle,
                      columns.room - columns.name_column, computer_description(devices),
                      ROW_NAME_FONT, kit::MUTED);
  kit::paint_text_job(painter, max.x - status_size.x, middle, status_size.x + 1, status.text,
                      ROW_STATUS_FONT, status.colour);

  // Placed under the row's lower left corner when it appears, not on each frame.
  ImGui::SetNextWindowPos(ImVec2(min.x, max.y), ImGuiCond_Appearing);
  if (ImGui::BeginPopup("popup")) {
    // One matching part is enough: the row is this computer even when its other devices are
    // different ones.
    const bool here = std::ranges::any_of(
        devices, [own](const proto::Device* device) { return is_own_device(*device, own); });
    popup_body(here);
    ImGui::EndPopup();
  }
  ImGui::PopID();
}

// Pushes the device's id around each part, so the same button drawn for several parts does not
// share one ImGui id. The group makes whatever the callback draws a single layout item.
void show_computer_parts(
    std::span<const proto::Device* const> devices, const proto::Device* own,
    const std::function<void(const proto::Device& device, bool is_this_device)>& part) {
  for (const proto::Device* device : devices) {
    push_device_id(*device);
    ImGui::BeginGroup();
    part(*device, is_own_device(*device, own));
    ImGui::EndGroup();
    ImGui::PopID();
  }
}

// Hashes the id's bytes as a range with an explicit end, so a zero byte does not cut it short. The
// caller must match each call with ImGui::PopID.
void push_device_id(const proto::Device& device) {
  const auto& bytes = device.id.bytes();
  const char* begin = reinterpret_cast<const char*>(bytes.data());
  ImGui::PushID(begin, begin + bytes.size());
}

// The line is painted straight into the draw list, so the dummy of the same size is what moves the
// layout past it.
void show_separator_line() {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 0.0f);
  ImGui::GetWindowDrawList()->AddRectFilled(min, ImVec2(min.x + width, min.y + 1),
                                            kit::to_imgui(kit::BORDER));
  ImGui::Dummy(ImVec2(width, 1));
}

} // namespace quorvel::desktop

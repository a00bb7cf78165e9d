#include "quorvel/desktop/page_parts/device_lines.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/durations.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/kit/text_layout.h"
#include "quorvel/desktop/session/device_choices.h"

#include "quorvel/base/clock.h"

#include <imgui.h>

#include <cfloat>
#include <optional>

namespace quorvel::desktop {

namespace {

// The status dot's cell is 12 points high and the two-line item 36: the dot stands on the
// item's middle.
constexpr float TITLE_ROW_DOT_DROP = (36.0f - 12.0f) / 2;
constexpr float TITLE_ROW_DOT_GAP = 8.0f;

bool is_command_line_device(const proto::Device& device) {
  return device_kind_of(device) == ClientKind::CommandLine;
}

} // namespace

std::string last_seen_text(std::uint64_t last_seen_ms, std::uint64_t now_ms) {
  // The time from the last connection until now, said as the time left would be.
  return "Last seen " + kit::describe_time_left(now_ms, last_seen_ms) + " ago";
}

std::string device_status_text(const proto::Device& device, std::uint64_t now_ms) {
  if (is_command_line_device(device)) {
    return std::string(COMMAND_LINE_KIND);
  }
  if (device.online) {
    return std::string(DEVICE_ONLINE);
  }
  if (device.last_seen_ms) {
    return "Last seen " + kit::format_time_ago(static_cast<std::int64_t>(*device.last_seen_ms),
                                               static_cast<std::int64_t>(now_ms));
  }
  return std::string(NOT_SEEN_ONLINE_YET);
}

std::string device_description(const proto::Device& device, std::uint64_t now_ms) {
  const std::optional<ClientKind> kind = device_kind_of(device);
  if (kind == ClientKind::NetworkService) {
    return std::string(NETWORK_SERVICE_DESCRIPTION) + device_status_text(device, now_ms);
  }
  if (kind == ClientKind::CommandLine) {
    return std::string(COMMAND_LINE_DESCRIPTION);
  }
  return device_status_text(device, now_ms);
}

std::string_view person_device_tag(const proto::Device& device) {
  if (device.kind != proto::DeviceKind::Client) {
    return {};
  }
  return device_program_kind(device);
}

std::string device_tags_text(const proto::Device& device) {
  std::string text;
  for (const std::string& tag : device.tags) {
    if (!text.empty()) {
      text += ", ";
    }
    text += tag;
  }
  return text;
}

std::string person_device_text(const proto::Device& device, std::uint64_t now_ms) {
  std::string text = device.name;
  if (!is_command_line_device(device)) {
    text += CHOICE_SEPARATOR;
    text += device_status_text(device, now_ms);
  }
  if (!device.tags.empty()) {
    text += CHOICE_SEPARATOR;
    text += device_tags_text(device);
  }
  return text;
}

void draw_person_device_line(const proto::Device& device, float width) {
  const float left = ImGui::GetCursorPosX();
  ImGui::BeginGroup();
  if (const std::string_view tag = person_device_tag(device); !tag.empty()) {
    if (kit::add_pill_badge(tag, kit::ACCENT).hovered) {
      const std::string description = device_description(device, base::unix_time_ms());
      ImGui::SetTooltip("%s", description.c_str());
    }
    ImGui::SameLine();
  }
  const std::string text = person_device_text(device, base::unix_time_ms());
  ImGui::PushTextWrapPos(left + width);
  ImGui::PushStyleColor(ImGuiCol_Text, kit::to_imgui(kit::MUTED));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
}

void draw_device_title_row(const proto::Device& device) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::BeginGroup();
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + TITLE_ROW_DOT_DROP));
  kit::add_status_dot(device.online ? kit::GREEN : kit::MUTED);
  ImGui::SetCursorScreenPos(ImVec2(start.x + 12 + TITLE_ROW_DOT_GAP, start.y));
  kit::draw_two_line_item(device.name, device_tags_text(device));
  ImGui::EndGroup();
}

void show_device_dot_line(const proto::Device& device, std::uint64_t now_ms) {
  kit::add_status_dot(device.online ? kit::GREEN : kit::MUTED);
  ImGui::SameLine();
  const kit::TextSection name[] = {{device.name, kit::BODY_SEMIBOLD_FONT, kit::TEXT}};
  kit::add_laid_out_label(kit::layout_sections(name, FLT_MAX));
  ImGui::SameLine();
  const std::string status = device_status_text(device, now_ms);
  const kit::TextSection state[] = {{status, kit::BODY_FONT, kit::MUTED}};
  kit::add_laid_out_label(kit::layout_sections(state, FLT_MAX));
}

} // namespace quorvel::desktop

#include "quorvel/desktop/devices/serial_device_row.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/copy_feedback.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/kit/short_texts.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "quorvel/mesh/serial_port/serial_port_handle.h"

#include "quorvel/base/escaped_text.h"
#include "quorvel/base/overloaded.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <limits>

namespace quorvel::desktop::devices {

LinkStateLook link_state_look(const mesh::LinkStatus& status, std::uint64_t bytes_sent,
                              std::uint64_t bytes_received) {
  return std::visit(
      base::Overloaded{
          [](const mesh::LinkStatus::Connecting&) {
            return LinkStateLook{std::string(CONNECTING_TEXT), kit::AMBER, kit::AMBER};
          },
          [&](const mesh::LinkStatus::Linked&) {
            const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
            const std::uint64_t both =
                bytes_sent > most - bytes_received ? most : bytes_sent + bytes_received;
            return LinkStateLook{
                fmt::format(fmt::runtime(OPEN_AMOUNT_FORMAT), kit::byte_count_text(both)),
                kit::GREEN, kit::MUTED};
          },
          [](const mesh::LinkStatus::Waiting& waiting) {
            return LinkStateLook{kit::make_sentence(waiting.text), kit::AMBER, kit::AMBER};
          },
          [](const mesh::LinkStatus::Declined& declined) {
            return LinkStateLook{kit::make_sentence(declined.text), kit::RED, kit::RED};
          },
      },
      status.value);
}

std::string serial_device_title(const SerialDeviceLine& line) {
  return fmt::format("{} of {} · {}", base::escape_control_chars(line.port),
                     base::escape_control_chars(line.machine),
                     mesh::serial_settings_text(line.settings));
}

SerialDeviceAsked draw_serial_device_row(const SerialDeviceLine& line) {
  SerialDeviceAsked asked;
  const float top = ImGui::GetCursorScreenPos().y;
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  const kit::FontKey where_font{kit::FontFamily::Proportional, 13.0f};
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float actions_width = kit::measure_text(DETACH, kit::BUTTON_FONT).x + 26 + spacing +
                              kit::ICON_BUTTON_SIDE + spacing +
                              kit::measure_text(line.where, where_font).x;

  ImGui::AlignTextToFramePadding();
  kit::add_status_dot(line.state.dot);
  ImGui::SameLine(0, 4);
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2));
  ImGui::PushFont(kit::kit_context().fonts().find(kit::BODY_SEMIBOLD_FONT).font);
  const std::string title = serial_device_title(line);
  ImGui::TextUnformatted(title.data(), title.data() + title.size());
  ImGui::PopFont();
  ImGui::PushStyleColor(ImGuiCol_Text, kit::to_imgui(line.state.colour));
  ImGui::TextUnformatted(line.state.text.data(), line.state.text.data() + line.state.text.size());
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y;

  // The actions at the right end, centred on the two lines.
  ImGui::SameLine();
  const float x = std::max(ImGui::GetCursorScreenPos().x, right - actions_width);
  const float middle = (top + bottom) / 2;
  ImGui::SetCursorScreenPos(ImVec2(x, middle - kit::BUTTON_HEIGHT / 2));
  asked.detach = kit::add_filled_button(kit::NO_ICON, DETACH, kit::SECONDARY_BUTTON).clicked;
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(
      ImVec2(ImGui::GetCursorScreenPos().x, middle - kit::ICON_BUTTON_SIDE / 2));
  asked.copied = kit::add_copy_button(line.where, WHERE_PROGRAMS_FIND_IT).clicked;
  ImGui::SameLine();
  ImFont* small = kit::kit_context().fonts().find(where_font).font;
  ImGui::PushFont(small);
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, middle - small->FontSize / 2));
  ImGui::TextUnformatted(line.where.data(), line.where.data() + line.where.size());
  ImGui::PopFont();
  return asked;
}

} // namespace quorvel::desktop::devices

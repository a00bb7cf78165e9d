#include "quorvel/desktop/page_parts/machine_list_rows.h"

#include "quorvel/desktop/page_parts/device_lines.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/link_label.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/machine_actions/machine_actions.h"
#include "quorvel/desktop/machine_views/machine_rows.h"

#include "quorvel/proto/address.h"

#include "quorvel/base/clock.h"

#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop {
namespace {

constexpr float CARD_HEADER_HEIGHT = 28.0f;
constexpr float CARD_HEADER_SIDE = 60.0f;

void status_dot(const proto::Device& machine) {
  kit::add_status_dot(machine.online ? kit::GREEN : kit::MUTED);
}

// The public addresses that the machine reported, on one muted line.
void public_addresses(const proto::Device& machine) {
  std::string line;
  for (const proto::IpAddress& address : proto::collect_public_addresses(machine.addrs.direct)) {
    line += line.empty() ? "" : "  ";
    line += address.to_string();
  }
  if (!line.empty()) {
    kit::add_muted_text(line);
  }
}

std::string presence_text(const proto::Device& machine) {
  if (machine.online) {
    return "Online";
  }
  if (!machine.last_seen_ms) {
    return "Offline";
  }
  return last_seen_text(*machine.last_seen_ms, base::unix_time_ms());
}

void name_link_opening_details(const proto::Device& machine, const MachineListPage& page) {
  bool clicked = false;
  draw_machine_name_link(machine, clicked);
  if (clicked && page.open_details) {
    page.open_details(machine, machine.id);
  }
}

} // namespace

std::string machine_link_description(const proto::Device& machine) {
  return machine.name + (machine.online ? ", online" : ", offline") + ". Show its details";
}

std::string machine_link_hover_text(std::string_view name) {
  return std::string(name) + "\nClick for its details: names, addresses and commands to copy.";
}

void draw_machine_name_link(const proto::Device& machine, bool& clicked) {
  // The name comes from another device: drawn as text, never as a format.
  clicked = kit::add_link_label(machine.name, kit::BODY_SEMIBOLD_FONT, kit::TEXT,
                                machine_link_hover_text(machine.name))
                .clicked;
}

void draw_machine_row(const proto::Device& machine, const MachineListPage& page) {
  status_dot(machine);
  ImGui::SameLine(0, 4);
  const float width = ImGui::GetContentRegionAvail().x - MACHINE_ROW_ACTIONS_WIDTH;
  // A list narrower than the actions' room leaves the cells no width, never a negative one.
  show_machine_row_cell(std::max(0.0f, 0.36f * width), [&] {
    name_link_opening_details(machine, page);
    public_addresses(machine);
  });
  ImGui::SameLine(0, 0);
  show_machine_row_cell(std::max(0.0f, 0.30f * width), [&] {
    kit::add_muted_text(presence_text(machine));
    const std::string platform = os_word(machine.info.os);
    ImGui::TextUnformatted(platform.data(), platform.data() + platform.size());
  });
  ImGui::SameLine(0, 0);
  show_machine_row_cell(std::max(0.0f, 0.34f * width - 24),
                        [&] { draw_machine_access(page.state, machine, machine.id); });
  if (page.actions) {
    ImGui::SameLine();
    page.actions(machine);
  }
}

void draw_machine_card_header(const proto::Device& machine, float width,
                              const MachineListPage& page) {
  status_dot(machine);
  ImGui::SameLine();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float block = std::max(0.0f, width - CARD_HEADER_SIDE);
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(block, 0));
  // The line's items sit on its middle.
  ImGui::SetCursorScreenPos(
      ImVec2(start.x, start.y + std::max(0.0f, (CARD_HEADER_HEIGHT - ImGui::GetFontSize()) / 2)));
  name_link_opening_details(machine, page);
  if (page.card_details) {
    ImGui::SameLine();
    page.card_details(machine);
  }
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(block, CARD_HEADER_HEIGHT));
  ImGui::EndGroup();
  if (page.actions) {
    ImGui::SameLine();
    page.actions(machine);
  }
}

void draw_add_this_computer_buttons(AppCommands& commands, bool& dismissed) {
  if (kit::add_filled_button(kit::IconKind::Plus, ADD_THIS_COMPUTER, kit::PRIMARY_BUTTON).clicked) {
    commands.push_back(command::AddMachine{});
  }
  ImGui::SameLine();
  if (kit::add_filled_button(kit::NO_ICON, NOT_NOW, kit::SECONDARY_BUTTON).clicked) {
    dismissed = true;
  }
}

} // namespace quorvel::desktop

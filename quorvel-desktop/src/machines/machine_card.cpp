/*
 * Draws one machine in two forms: the full card body for a network device, and a compact row for a
 * saved machine. Text helpers turn a device's presence, system and version into one line, which
 * the card body shows under its address chips. Clicks in the saved row become entries in the
 * caller's command list or a position to forget, while the card body returns a request for logs.
 * Each drawing function undoes its own ImGui pushes before it returns.
 */
#include "quorvel/desktop/machines/machine_card.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/copy_feedback.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/page_header.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/kit/text_layout.h"
#include "quorvel/desktop/machine_actions/machine_actions.h"

#include "quorvel/mesh/network_view/device_access.h"

#include <fmt/format.h>

#include <imgui.h>

namespace quorvel::desktop {

namespace {

constexpr kit::FontKey SAVED_NAME_FONT{kit::FontFamily::Semibold, 14.0f};
constexpr float SAVED_CHIP_SPACING = 10;
constexpr float SAVED_CARD_ITEM_SPACING = 8;
constexpr kit::ButtonStyle SAVED_ROW_BUTTON{kit::SURFACE, kit::BORDER, kit::TEXT};

} // namespace

kit::Presence device_presence(const proto::Device& device) {
  kit::Presence presence{device.online, std::nullopt};
  // A device with no last-seen time keeps the empty optional, so the presence text can tell
  // "unknown" from a time of zero.
  if (device.last_seen_ms) {
    presence.last_seen_ms = static_cast<std::int64_t>(*device.last_seen_ms);
  }
  return presence;
}

std::string device_presence_text(const proto::Device& device, std::uint64_t now_ms) {
  return kit::presence_text(device_presence(device), static_cast<std::int64_t>(now_ms));
}

std::string machine_summary_line(const proto::Device& device, std::uint64_t now_ms) {
  return fmt::format("{} \u00b7 {} {}", device_presence_text(device, now_ms),
                     os_word(device.info.os), device.info.version);
}

void show_address_chips(const DeviceAddressTexts& addresses) {
  // Just the horizontal gap changes; the vertical one is read back from the current style. The
  // matching pop is at the end, with no return between them.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                      ImVec2(SAVED_CHIP_SPACING, ImGui::GetStyle().ItemSpacing.y));
  bool first = true;
  if (addresses.private_text) {
    kit::add_copyable_text(*addresses.private_text, *addresses.private_text,
                           PRIVATE_ADDRESS_DESCRIPTION);
    first = false;
  }
  if (addresses.public_text) {
    // The public chip joins the private one's line. Without a private chip there is nothing of
    // ours to join, and SameLine would pull this chip up beside whatever the caller drew last.
    if (!first) {
      ImGui::SameLine();
    }
    // The wrapped wording and the bare address are passed separately, so the label can carry extra
    // words that are not part of the address.
    const std::string shown = fmt::format(PUBLIC_ADDRESS, *addresses.public_text);
    kit::add_copyable_text(shown, *addresses.public_text, PUBLIC_ADDRESS_DESCRIPTION);
  }
  ImGui::PopStyleVar();
}

std::optional<MachineLogsAsked> show_machine_card_body(AppState& state, const proto::Device& device,
                                                       float width, const crypto::EndpointId& id,
                                                       const DeviceAddressTexts& addresses,
                                                       const MachineListPage& page,
                                                       bool ports_always, std::uint64_t now_ms) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                      ImVec2(SAVED_CARD_ITEM_SPACING, ImGui::GetStyle().ItemSpacing.y));
  ImGui::PushItemWidth(width);
  draw_machine_card_header(device, width, page);
  show_address_chips(addresses);
  kit::add_muted_label(machine_summary_line(device, now_ms));
  // The answer is held until both stacks are popped; returning from here would leave the item
  // width and style pushed for the rest of the frame.
  const bool logs = draw_machine_actions(state, id, device, ports_always, ActionStyle::Filled);
  ImGui::PopItemWidth();
  ImGui::PopStyleVar();
  if (!logs) {
    return std::nullopt;
  }
  // Write access is read at the moment of the click and travels with the request, next to the name
  // and id.
  const bool can_write = mesh::device_access_set(device.access).contains(proto::Permission::Write);
  return MachineLogsAsked{device.name, id, can_write};
}

void show_saved_machine_row(const Host& machine, const std::optional<crypto::EndpointId>& id,
                            std::size_t position, AppCommands& commands,
                            std::optional<std::size_t>& forget) {
  // The rows repeat the same button labels, so the position goes on the ID stack to keep their
  // ImGui ids apart.
  ImGui::PushID(static_cast<int>(position));
  const ImVec2 min = ImGui::GetCursorScreenPos();
  // The dummy reserves the cell in the layout, because painting through the draw list does not
  // move the cursor. The name is then painted over it, with half the cell height added to reach
  // its vertical middle.
  ImGui::Dummy(ImVec2(SAVED_NAME_CELL_WIDTH, SAVED_NAME_CELL_HEIGHT));
  kit::paint_text_job(*ImGui::GetWindowDrawList(), min.x, min.y + SAVED_NAME_CELL_HEIGHT / 2,
                      SAVED_NAME_CELL_WIDTH, machine.name, SAVED_NAME_FONT, kit::TEXT);
  ImGui::SameLine();
  kit::add_copy_button(machine.endpoint, ITS_MACHINE_ID);
  // Without a parsed id there is nothing to open, so such a row offers just copying and
  // forgetting.
  if (id) {
    ImGui::SameLine();
    if (kit::add_filled_button(kit::IconKind::Terminal, "Terminal", SAVED_ROW_BUTTON).clicked) {
      commands.emplace_back(command::OpenTerminal{machine.name, std::nullopt, *id});
    }
    ImGui::SameLine();
    if (kit::add_filled_button(kit::IconKind::Screen, "Screen", SAVED_ROW_BUTTON).clicked) {
      commands.emplace_back(command::OpenScreen{machine.name, *id});
    }
    ImGui::SameLine();
    if (kit::add_filled_button(kit::IconKind::Folder, "Files", SAVED_ROW_BUTTON).clicked) {
      commands.emplace_back(command::OpenFiles{machine.name, *id});
    }
    ImGui::SameLine();
    if (kit::add_icon_button(kit::IconKind::Port, kit::OPEN_A_PORT).clicked) {
      commands.emplace_back(command::AddPortFor{*id});
    }
  }
  ImGui::SameLine();
  if (kit::add_icon_button(kit::IconKind::Trash, FORGET_THIS_MACHINE).clicked) {
    // The row reports its position and leaves the list alone, so the caller can erase after its
    // loop. Without a click the caller's value stays untouched.
    forget = position;
  }
  ImGui::PopID();
}

} // namespace quorvel::desktop

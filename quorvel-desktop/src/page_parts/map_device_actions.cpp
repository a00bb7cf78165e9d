#include "quorvel/desktop/page_parts/map_device_actions.h"

#include "quorvel/desktop/kit/buttons.h"

#include "quorvel/mesh/network_view/device_access.h"

#include "quorvel/proto/port_ranges.h"

#include "quorvel/crypto/ed25519.h"

#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop {

std::optional<proto::Ipv4Address> device_private_address(const AppState& state,
                                                         const crypto::EndpointId& id) {
  const std::shared_ptr<const proto::PeerMap>& map = state.session.peer_map;
  if (!map) {
    return std::nullopt;
  }
  if (map->me.id == id) {
    return map->me.v4;
  }
  const auto peer = std::find_if(map->peers.begin(), map->peers.end(),
                                 [&](const proto::Peer& each) { return each.id == id; });
  if (peer == map->peers.end()) {
    return std::nullopt;
  }
  return peer->v4;
}

bool ports_open_to(const SessionState& session, const crypto::EndpointId& id) {
  if (!session.allowed_ports) {
    return false;
  }
  proto::PortRanges ranges;
  for (const proto::PortGrant& grant : *session.allowed_ports) {
    if (grant.device == id) {
      ranges.insert(ranges.end(), grant.ports.begin(), grant.ports.end());
    }
  }
  return !proto::normalize_port_ranges(std::move(ranges)).empty();
}

void draw_map_device_actions(const MapDeviceActions& context) {
  const proto::Device& device = context.device;
  AppCommands& commands = context.state.commands;
  bool first = true;
  const auto button = [&](kit::IconKind icon, std::string_view label) {
    if (!first) {
      ImGui::SameLine();
    }
    first = false;
    return kit::add_filled_button(icon, label, kit::SECONDARY_BUTTON).clicked;
  };

  // An id that is no usable key cannot be connected to, whatever the record says.
  const bool machine = device.kind == proto::DeviceKind::Agent &&
                       crypto::Ed25519PublicKey::from_bytes(device.id.view()).has_value();
  if (machine && device.online) {
    const proto::Permissions access = mesh::device_access_set(device.access);
    if (access.contains(proto::Permission::Shell) && button(kit::IconKind::Terminal, "Terminal")) {
      commands.push_back(command::OpenTerminal{device.name, std::nullopt, device.id});
    }
    if (access.contains(proto::Permission::Read) && button(kit::IconKind::Folder, "Files")) {
      commands.push_back(command::OpenFiles{device.name, device.id});
    }
    if (access.contains(proto::Permission::Screen) && button(kit::IconKind::Screen, "Screen")) {
      commands.push_back(command::OpenScreen{device.name, device.id});
    }
    if (ports_open_to(context.state.session, device.id) && button(kit::IconKind::Port, "Ports")) {
      commands.push_back(command::AddPortFor{device.id});
    }
  }

  if (const auto address = device_private_address(context.state, device.id)) {
    const std::string text = proto::IpAddress(*address).to_string();
    if (button(kit::IconKind::Copy, "Copy " + text)) {
      ImGui::SetClipboardText(text.c_str());
      context.notice = "Copied " + text;
    }
  }

  if (context.admin) {
    if (button(kit::IconKind::Activity, "View logs")) {
      if (device.kind == proto::DeviceKind::Agent) {
        commands.push_back(command::ShowMachineLogs{device.name});
      } else {
        commands.push_back(command::ShowDeviceLogs{device.name});
      }
    }
    if (button(kit::IconKind::Shield, "Access rules")) {
      commands.push_back(command::ShowPage{Page::Access});
    }
  }
}

} // namespace quorvel::desktop

#include "quorvel/desktop/machine_views/machine_details_table.h"

#include "quorvel/desktop/kit/copy_feedback.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/dns_names.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/ip_address.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <imgui.h>

namespace quorvel::desktop {

namespace {

const proto::Peer* names_entry(const proto::PeerMap* names, const proto::EndpointId& id) {
  if (names == nullptr || names->label.empty()) {
    return nullptr;
  }
  if (names->me.id == id) {
    return &names->me;
  }
  for (const proto::Peer& peer : names->peers) {
    if (peer.id == id) {
      return &peer;
    }
  }
  return nullptr;
}

std::string system_name(std::string_view os) {
  if (os == "linux") {
    return "Linux";
  }
  if (os == "macos") {
    return "macOS";
  }
  if (os == "windows") {
    return "Windows";
  }
  return std::string(os);
}

} // namespace

std::string_view private_network_status_text(PrivateNetworkStatus status) {
  switch (status) {
  case PrivateNetworkStatus::Reachable:
    return "Programs can reach it";
  case PrivateNetworkStatus::NoConnections:
    return "Takes no connections";
  case PrivateNetworkStatus::MachineOffline:
    return "Offline";
  case PrivateNetworkStatus::NotSetUp:
    return "Not set up on that machine yet";
  case PrivateNetworkStatus::NoPorts:
    return "No rule lets you use its ports";
  }
  return "Offline";
}

MachineDetailsTable machine_details_table(const MachineDetailsInput& input) {
  const proto::Device& machine = *input.machine;
  MachineDetailsTable table;
  const proto::Peer* entry = names_entry(input.names, machine.id);
  std::optional<std::string> dns_name;
  std::optional<std::string> private_v4;

  table.rows.push_back({"Name", machine.name, false});
  if (entry != nullptr) {
    dns_name = proto::dns_name_with_private_suffix(entry->name, input.names->label);
    table.rows.push_back({"DNS name", *dns_name, true});
    if (const std::optional<PrivateAddressHere> address =
            device_private_ipv4_here(address_view_of_names(*input.names), input.here, machine.id)) {
      private_v4 = base::IpAddress(address->address).to_string();
      table.rows.push_back(
          {address->only_here ? "Private IPv4 (only here)" : "Private IPv4", *private_v4, true});
    }
    table.rows.push_back(
        {"Private IPv6",
         base::IpAddress(proto::private_ipv6_address(input.names->ranges, machine.id)).to_string(),
         true});
  }
  const std::vector<proto::IpAddress> public_addresses =
      proto::collect_public_addresses(machine.addrs.direct);
  for (std::size_t i = 0; i < public_addresses.size() && i < 2; ++i) {
    table.rows.push_back({public_addresses[i].is_v4() ? "Public address" : "Public IPv6",
                          public_addresses[i].to_string(), true});
  }
  table.rows.push_back({"Machine ID", base::to_hex(machine.id.bytes()), true});
  if (!machine.info.hostname.empty() && machine.info.hostname != machine.name) {
    table.rows.push_back({"Host name", machine.info.hostname, false});
  }
  if (!machine.info.os.empty()) {
    table.rows.push_back(
        {"System", fmt::format("{} {}", system_name(machine.info.os), machine.info.arch), false});
  }
  if (!machine.info.version.empty()) {
    table.rows.push_back({"Quorvel build", machine.info.version, true});
  }
  if (machine.user) {
    table.rows.push_back({"Belongs to", *machine.user, false});
  }
  if (!machine.tags.empty()) {
    table.rows.push_back({"Tags", fmt::format("{}", fmt::join(machine.tags, ", ")), false});
  }

  if (entry != nullptr) {
    if (input.takes_no_connections) {
      table.status = PrivateNetworkStatus::NoConnections;
    } else if (!machine.online) {
      table.status = PrivateNetworkStatus::MachineOffline;
    } else if (!entry->service) {
      table.status = PrivateNetworkStatus::NotSetUp;
    } else if (entry->ports.empty()) {
      table.status = PrivateNetworkStatus::NoPorts;
    } else {
      table.status = PrivateNetworkStatus::Reachable;
    }
  }

  if (input.may_shell) {
    table.commands.push_back({"A terminal on it, with Quorvel's command line",
                              fmt::format("{} shell {}", PASTE_TOOL, machine.name)});
  }
  if (input.may_exec) {
    table.commands.push_back(
        {"Run one command on it", fmt::format("{} exec {} -- hostname", PASTE_TOOL, machine.name)});
  }
  if (input.may_read) {
    table.commands.push_back({"Its files", fmt::format("{} ls {}", PASTE_TOOL, machine.name)});
  }
  if (dns_name) {
    table.commands.push_back(
        {"SSH, for a machine with an SSH server (write your user there before the @)",
         fmt::format("ssh user@{}", *dns_name)});
  }
  if (private_v4) {
    table.commands.push_back(
        {"Whether the private network reaches it", fmt::format("ping {}", *private_v4)});
  }
  return table;
}

void show_machine_details_table(const MachineDetailsTable& table, const kit::PushToast& toast) {
  ImGui::PushID("machine-details-table");
  if (ImGui::BeginTable("rows", 2, ImGuiTableFlags_SizingFixedFit)) {
    for (const MachineDetailRow& row : table.rows) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      kit::add_muted_text(row.label);
      ImGui::TableNextColumn();
      ImGui::PushID(row.label.data(), row.label.data() + row.label.size());
      if (row.copy) {
        if (kit::add_copyable_text(row.value, row.value, row.label).clicked && toast) {
          toast(fmt::format(fmt::runtime(ROW_COPIED), row.label), kit::GREEN,
                kit::SUCCESS_TOAST_SECONDS);
        }
      } else {
        ImGui::TextUnformatted(row.value.c_str());
      }
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  if (table.status) {
    const kit::Colour dot =
        *table.status == PrivateNetworkStatus::Reachable ? kit::GREEN : kit::MUTED;
    ImGui::PushStyleColor(ImGuiCol_Text, kit::to_imgui(dot));
    ImGui::TextUnformatted("\u25cf");
    ImGui::PopStyleColor();
    ImGui::SameLine();
    const std::string_view text = private_network_status_text(*table.status);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    if (*table.status == PrivateNetworkStatus::NotSetUp) {
      kit::add_muted_label(NOT_SET_UP_HINT);
    } else if (*table.status == PrivateNetworkStatus::NoPorts) {
      kit::add_muted_label(NO_PORTS_HINT);
    }
  } else {
    kit::add_muted_label(ADDRESSES_LATER);
  }
  if (!table.commands.empty()) {
    ImGui::Dummy(ImVec2(0, 6));
    kit::add_heading(COMMANDS_TO_PASTE);
    for (const PasteCommand& command : table.commands) {
      kit::add_muted_label(command.caption);
      ImGui::PushID(command.command.c_str());
      if (kit::add_copyable_text(command.command, command.command, "the command",
                                 kit::MONOSPACE_FONT)
              .clicked &&
          toast) {
        toast(std::string(COMMAND_COPIED), kit::GREEN, kit::SUCCESS_TOAST_SECONDS);
      }
      ImGui::PopID();
    }
  }
  ImGui::PopID();
}

} // namespace quorvel::desktop

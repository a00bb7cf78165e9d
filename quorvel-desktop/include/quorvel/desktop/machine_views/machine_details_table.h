#pragma once
// The top of a machine's panel: what the machine is, how programs reach it, whether the private
// network reaches it, and commands a person can paste to use it. The rows are worked out from
// the machine's record and the network's names first (`machine_details_table`), then drawn; a
// copyable value is copied with one click and a toast says so.

#include "quorvel/desktop/kit/app_requests.h"
#include "quorvel/desktop/machine_views/device_addresses.h"

#include "quorvel/proto/device.h"
#include "quorvel/proto/peer_map.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

// The command-line tool as the commands to paste name it.
inline constexpr std::string_view PASTE_TOOL = "qv";
inline constexpr std::string_view COMMANDS_TO_PASTE = "Commands to paste";
inline constexpr std::string_view COMMAND_COPIED = "Command copied";
// "{}" is the row's label.
inline constexpr std::string_view ROW_COPIED = "{} copied";
inline constexpr std::string_view ADDRESSES_LATER =
    "Addresses for other programs appear once your network's control plane gives them out.";
inline constexpr std::string_view NOT_SET_UP_HINT =
    "Install the newest Quorvel on that machine and open it there once. It sets up the rest by "
    "itself.";
inline constexpr std::string_view NO_PORTS_HINT = "An admin can allow it under Access.";

enum class PrivateNetworkStatus : std::uint8_t {
  Reachable = 0,
  NoConnections = 1,
  MachineOffline = 2,
  NotSetUp = 3,
  NoPorts = 4,
};

std::string_view private_network_status_text(PrivateNetworkStatus status);

struct MachineDetailRow {
  std::string_view label;
  std::string value;
  bool copy = false;
  friend bool operator==(const MachineDetailRow&, const MachineDetailRow&) = default;
};

struct PasteCommand {
  std::string_view caption;
  std::string command;
  friend bool operator==(const PasteCommand&, const PasteCommand&) = default;
};

// What the table is made from; the pointers are read during the call only.
struct MachineDetailsInput {
  const proto::Device* machine = nullptr;
  // The network's names and addresses as this device sees them; none while it has none.
  const proto::PeerMap* names = nullptr;
  PrivateNetworkHere here;
  bool takes_no_connections = false;
  bool may_exec = false;
  bool may_shell = false;
  bool may_read = false;
};

struct MachineDetailsTable {
  std::vector<MachineDetailRow> rows;
  // None when the names do not list the machine: then ADDRESSES_LATER is shown instead.
  std::optional<PrivateNetworkStatus> status;
  std::vector<PasteCommand> commands;
  friend bool operator==(const MachineDetailsTable&, const MachineDetailsTable&) = default;
};

MachineDetailsTable machine_details_table(const MachineDetailsInput& input);

// Draws the table; copies push their toast through `toast`.
void show_machine_details_table(const MachineDetailsTable& table, const kit::PushToast& toast);

} // namespace quorvel::desktop

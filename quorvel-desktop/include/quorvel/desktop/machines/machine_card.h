#pragma once
// A machine of the network as the Machines page's card shows it, and a machine saved by its ID
// outside the network as one row: the presence words other pages use too, the chips of the
// machine's addresses, the card's body and the saved machine's row. Drawn every frame from the
// records the page holds; what they start is an app command or a request the page carries out.
// Window thread only.

#include "quorvel/desktop/app_state/app_command.h"
#include "quorvel/desktop/app_state/app_state.h"
#include "quorvel/desktop/kit/status_lines.h"
#include "quorvel/desktop/machine_views/device_addresses.h"
#include "quorvel/desktop/page_parts/machine_list_rows.h"
#include "quorvel/desktop/saved_machines/hosts_file.h"

#include "quorvel/proto/device.h"

#include "quorvel/crypto/endpoint_id.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view PRIVATE_ADDRESS_DESCRIPTION =
    "its address in your private network";
inline constexpr std::string_view PUBLIC_ADDRESS_DESCRIPTION = "its address on the internet";
inline constexpr std::string_view PUBLIC_ADDRESS = "public {}";
inline constexpr std::string_view ITS_MACHINE_ID = "its machine ID";
inline constexpr std::string_view FORGET_THIS_MACHINE = "Forget this machine";
inline constexpr float SAVED_NAME_CELL_WIDTH = 220;
inline constexpr float SAVED_NAME_CELL_HEIGHT = 32;

using kit::NEVER_CONNECTED;

// The kit's presence of the device: its online flag and when it was last seen; a last-seen
// time past the signed range stands for one before 1970.
kit::Presence device_presence(const proto::Device& device);

// "Online" while online, else "Last seen " and `kit::format_time_ago` when it was seen, else
// "Never connected".
std::string device_presence_text(const proto::Device& device, std::uint64_t now_ms);

// "{presence} · {system word} {version}".
std::string machine_summary_line(const proto::Device& device, std::uint64_t now_ms);

// Up to two texts that copy themselves when clicked, 10 apart: the private address as it is,
// then "public {}" with the public one (the clipboard gets the address alone). An absent
// address is left out.
void show_address_chips(const DeviceAddressTexts& addresses);

// The logs a card asked for: the page starts their fetch.
struct MachineLogsAsked {
  std::string name;
  crypto::EndpointId id;
  // This device may write files on the machine.
  bool can_write = false;
  friend bool operator==(const MachineLogsAsked&, const MachineLogsAsked&) = default;
};

// The card's body `width` wide: its header, the address chips, the summary line in MUTED, and
// the row of the machine's actions (which queue their commands). The logs when asked for.
std::optional<MachineLogsAsked> show_machine_card_body(AppState& state, const proto::Device& device,
                                                       float width, const crypto::EndpointId& id,
                                                       const DeviceAddressTexts& addresses,
                                                       const MachineListPage& page,
                                                       bool ports_always, std::uint64_t now_ms);

// One machine saved by its ID, at `position` in the saved list: the name, a copy button for the
// ID text, and, when the ID parsed (`id`), "Terminal", "Screen", "Files" and "Open a port",
// which queue their commands; then "Forget this machine", which puts `position` in `forget`.
void show_saved_machine_row(const Host& machine, const std::optional<crypto::EndpointId>& id,
                            std::size_t position, AppCommands& commands,
                            std::optional<std::size_t>& forget);

} // namespace quorvel::desktop

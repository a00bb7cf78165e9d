#pragma once
// The Ports page: ports of the network's machines (or of hosts behind them) used here as
// localhost ports. It lists the forwarded ports of ports.toml with how each is doing, opens,
// closes and removes them, and offers the "Open a port" dialog. The forwards themselves are
// kept up every frame, whatever page is shown (port_rows.h).
//
//     each frame:  settle_page -> update_port_rows
//                  show_page   -> draw_ports(page, view) -> PortsAsked -> apply_ports_asked

#include "quorvel/desktop/app_state/app_command.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/machine_views/machine_names.h"
#include "quorvel/desktop/ports/open_port_form.h"
#include "quorvel/desktop/ports/open_port_row.h"
#include "quorvel/desktop/ports/port_rows.h"
#include "quorvel/desktop/session/session_state.h"

#include "quorvel/crypto/endpoint_id.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view PORTS_TITLE = "Ports";
inline constexpr std::string_view PORTS_SUBTITLE =
    "Use a web page, database or desktop of a machine as if it ran here";
inline constexpr std::string_view NO_OPEN_PORTS = "No open ports";
inline constexpr std::string_view NO_OPEN_PORTS_TEXT =
    "Choose a machine and a port. Programs on this computer then find it at localhost.";
inline constexpr std::string_view PORTS_FOR_EVERYONE_HERE =
    "While a port is open, every program on this computer can use it, whoever runs it.";
inline constexpr std::string_view OPEN_IN_BROWSER = "Open in the browser";
inline constexpr std::string_view COPY_THE_ADDRESS = "Copy the address";
// "{}" is the address.
inline constexpr std::string_view ADDRESS_COPIED = "{} copied";
inline constexpr std::string_view PORT_OPEN_BUTTON = "Open";
inline constexpr std::string_view PORT_CLOSE_BUTTON = "Close";
inline constexpr std::string_view PORT_TRY_AGAIN_BUTTON = "Try again";

// What the page keeps between frames.
struct PortsPage {
  static constexpr Page PAGE = Page::Ports;
  std::vector<ports::PortRow> rows;
  // Present while the "Open a port" dialog is open.
  std::optional<ports::OpenPortForm> form;
  // The rules as the upkeep last told the forwards of them.
  std::optional<AllowedPorts> rules_seen;
  ports::PortForwarding forwarding;
};

// Opens the dialog with `machine` chosen and the other texts empty, replacing a form that was
// open.
void preset_port_form(PortsPage& page, const crypto::EndpointId& machine);

// The rail's badge: how many ports listen here with their tunnel open, in decimal digits; empty
// for none. A port whose forward does not run counts as not active.
std::string count_active_ports(const PortsPage& page);

// The network's machines a port may lead to: its agents that wait for no approval, in list order.
std::vector<MachineRecord> port_machines(std::span<const proto::Device> devices);

struct PortsView {
  // The machines of `port_machines`, whose names the rows take.
  std::span<const MachineRecord> machines;
  // What the dialog offers, while it is open.
  std::span<const ports::PortChoice> choices;
  ports::PortFormRights rights;
};

struct PortsAsked {
  // The list changed in this frame: ports.toml is written.
  bool changed = false;
  std::optional<std::size_t> remove;
  // A web address for the browser.
  std::optional<std::string> browse;
  // An address put on the clipboard.
  std::optional<std::string> copied;
  // The dialog's new port.
  std::optional<ports::SavedPort> open;
  bool go_to_access = false;
};

// Draws the page; a row's button already turned it on or off and stopped it, the dialog's form
// holds what was typed, and a closed dialog dropped its form.
PortsAsked draw_ports(PortsPage& page, const PortsView& view);
void apply_ports_asked(PortsPage& page, const PortsAsked& asked, PageContext& context);

// The page's part of the frame: drawn from its view, what was asked carried out.
void show_page(PortsPage& page, PageContext& context);
// At start: the ports of ports.toml; one that does not read is a red toast.
void read_page_files(PortsPage& page, PageContext& context);
// Before every frame, whatever page is shown: the forwards kept up.
void settle_page(PortsPage& page, PageContext& context);
// The dialog opened for the machine, and the page shown.
void take_command(PortsPage& page, command::AddPortFor& command, PageContext& context);
// After this device left its network: only the ports of saved machines stay, and ports.toml is
// written (a failure is a red toast).
void network_left(PortsPage& page, PageContext& context);

} // namespace quorvel::desktop

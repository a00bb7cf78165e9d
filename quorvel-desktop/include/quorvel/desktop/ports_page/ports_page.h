#pragma once
// The Ports page: the ports forwarded from this computer, kept in ports.toml, and the form for
// a new one. Its drawing is not in this build: it draws the one line that says so and asks for
// nothing.
//
//     frame:  draw_ports(view) -> PortsAsked -> apply_ports_asked(page, ...)

#include "quorvel/desktop/app_state/app_command.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/ports/open_port_row.h"

#include "quorvel/crypto/endpoint_id.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop {

// The Ports page's form for a new forwarded port.
struct NewPortForm {
  std::string machine;
  std::string port;
  std::string host;
  std::string local;
  friend bool operator==(const NewPortForm&, const NewPortForm&) = default;
};

// What the page keeps between frames.
struct PortsPage {
  static constexpr Page PAGE = Page::Ports;
  std::vector<ports::OpenPortEntry> entries;
  std::optional<NewPortForm> form;
};

// Opens the new-port form with `machine` (as its id text) and the other fields empty.
void begin_port_for_machine(PortsPage& page, const crypto::EndpointId& machine);

struct PortsView {
  const PortsPage& page;
};

struct PortsAsked {
  friend bool operator==(const PortsAsked&, const PortsAsked&) = default;
};

PortsAsked draw_ports(const PortsView& view);
void apply_ports_asked(PortsPage& page, const PortsAsked& asked, PageContext& context);

// The page's part of the frame: drawn from its view, what was asked carried out.
void show_page(PortsPage& page, PageContext& context);
// At start: the ports of ports.toml; one that does not read is a red toast.
void read_page_files(PortsPage& page, PageContext& context);
// The form opened for the machine, and the page shown.
void take_command(PortsPage& page, command::AddPortFor& command, PageContext& context);
// After this device left its network: only the ports of saved machines stay, and ports.toml is
// written (a failure is a red toast).
void network_left(PortsPage& page, PageContext& context);

} // namespace quorvel::desktop

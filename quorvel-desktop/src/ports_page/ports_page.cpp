/*
 * Keeps the ports page's entry list in step with the ports file in the settings folder, and opens
 * its form for a given machine. Entries are loaded in one go, and they are trimmed and written
 * back when a network is left. Read and write problems reach the user as toasts.
 */
#include "quorvel/desktop/ports_page/ports_page.h"

#include "quorvel/desktop/ports/ports_file.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::desktop {

// Replaces the whole form, so text typed for another machine is dropped.
void begin_port_for_machine(PortsPage& page, const crypto::EndpointId& machine) {
  page.form = NewPortForm{machine.to_string(), "", "", ""};
}

PortsAsked draw_ports(const PortsView&) {
  draw_page_not_in_build(PortsPage::PAGE);
  return {};
}

void apply_ports_asked(PortsPage&, const PortsAsked&, PageContext&) {}

void show_page(PortsPage& page, PageContext& context) {
  apply_ports_asked(page, draw_ports(PortsView{page}), context);
}

void read_page_files(PortsPage& page, PageContext& context) {
  ports::PortsRead read = ports::read_ports_file(context.state.folders.settings);
  // Taken over even when a problem is reported, so the page shows whatever the read returned.
  page.entries = std::move(read.entries);
  if (read.problem) {
    context.state.toasts.push_failure(std::move(*read.problem));
  }
}

void take_command(PortsPage& page, command::AddPortFor& command, PageContext& context) {
  begin_port_for_machine(page, command.machine);
  context.shown.current = PortsPage::PAGE;
}

void network_left(PortsPage& page, PageContext& context) {
  // Entries are matched by the text form of the endpoint ID against the machines saved at the time
  // of the call. With no valid saved machine, none_of is true for each entry and the list empties.
  const auto kept = collect_valid_endpoint_ids(context.saved_machines);
  std::erase_if(page.entries, [&](const ports::OpenPortEntry& entry) {
    return std::none_of(kept.begin(), kept.end(), [&](const auto& saved) {
      return saved.first.to_string() == entry.endpoint;
    });
  });
  if (base::Result<void> saved =
          ports::write_ports_file(context.state.folders.settings, page.entries);
      !saved) {
    context.state.toasts.push_failure(
        fmt::format(fmt::runtime(ports::PORTS_UNSAVED_FORMAT), saved.error().chain_text()));
  }
}

} // namespace quorvel::desktop

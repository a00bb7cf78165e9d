// Reads arbitrary bytes as the four texts of the open-a-port form (split at the first three
// line feeds) and checks them against a machine with some ports, one without and a saved host.
// The check never crashes, and a port it lets through is one the person may open: 1 to 65535,
// within the machine's rules unless a host behind it is named, on the chosen machine.

#include "quorvel/desktop/ports/open_port_form.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

quorvel::proto::EndpointId fuzz_key(std::uint8_t byte) {
  quorvel::proto::EndpointId::Array bytes{};
  bytes.fill(byte);
  return quorvel::proto::EndpointId(bytes);
}

std::string_view take_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::desktop::ports;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::vector<PortChoice> choices = {
      {"web-1", fuzz_key(0x11), {{22, 22}, {8000, 8100}}},
      {"bare", fuzz_key(0x22), {}},
      {"nas", fuzz_key(0x33), {{1, 65535}}},
  };
  OpenPortForm form;
  // The first byte picks the machine, so that most inputs get past the first step.
  if (!rest.empty()) {
    const std::size_t pick = static_cast<std::uint8_t>(rest.front()) % (choices.size() + 1);
    rest.remove_prefix(1);
    if (pick < choices.size()) {
      form.machine = choices[pick].key.to_string();
    }
  }
  form.host = take_line(rest);
  form.port = take_line(rest);
  form.local = take_line(rest);
  (void)rest;

  const OpenPortCheck check = check_open_port_form(form, choices);
  const auto* port = std::get_if<SavedPort>(&check);
  if (port == nullptr) {
    return 0;
  }
  const PortChoice* machine = nullptr;
  for (const PortChoice& choice : choices) {
    if (choice.key.to_string() == form.machine) {
      machine = &choice;
    }
  }
  if (machine == nullptr || port->endpoint != form.machine || port->machine != machine->name ||
      port->port == 0 || (port->local && *port->local == 0) || !port->on || port->last) {
    std::abort();
  }
  if (!port->host && !quorvel::proto::port_ranges_contain(machine->ranges, port->port)) {
    std::abort();
  }
  // What was let through passes again when typed as it was saved.
  const OpenPortForm saved{port->endpoint, port->host.value_or(""), std::to_string(port->port),
                           port->local ? std::to_string(*port->local) : ""};
  if (check_open_port_form(saved, choices) != check) {
    std::abort();
  }
  return 0;
}

#include "quorvel/agent/control_ports.h"

#include "quorvel/mesh/device_key.h"
#include "quorvel/mesh/rule_text.h"

#include <system_error>

namespace quorvel::agent {

void remove_control_ports_file(const std::filesystem::path& state_folder) {
  std::error_code ignored;
  std::filesystem::remove(state_folder / CONTROL_PORTS_FILE, ignored);
}

std::optional<ControlPortsEntry> parse_control_ports_line(std::string_view line) {
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) {
    return std::nullopt;
  }
  auto peer = mesh::parse_endpoint_id(line.substr(0, blank));
  if (!peer) {
    return std::nullopt;
  }
  // The whole rest is the list, a second blank included: the list reader trims it.
  auto ports = mesh::parse_port_list(line.substr(blank + 1));
  if (!ports) {
    return std::nullopt;
  }
  return ControlPortsEntry{*peer, std::move(*ports)};
}

} // namespace quorvel::agent

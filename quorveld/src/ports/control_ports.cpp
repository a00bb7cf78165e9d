/*
 * Stores the allowed ports of each peer as text in the state folder and reads them back. The first
 * line is the id of the control the list came from, and each later line holds a peer id, a blank
 * and its port ranges. A reader must name the same control, otherwise it gets nothing, so one
 * control's list is not used for another. The line parser and the writer share this format and
 * have to change together.
 */
#include "quorvel/agent/ports/control_ports.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/rules/rule_text.h"

#include "quorvel/sys/state_file.h"

#include <string>
#include <system_error>

namespace quorvel::agent {

void remove_control_ports_file(const std::filesystem::path& state_folder) {
  // The error code overload keeps a failed removal from throwing; the result is dropped.
  std::error_code ignored;
  std::filesystem::remove(state_folder / CONTROL_PORTS_FILE, ignored);
}

std::optional<PeerPorts> read_control_ports_file(const std::filesystem::path& state_folder,
                                                 const crypto::EndpointId& control) {
  auto bytes = sys::read_file(state_folder / CONTROL_PORTS_FILE);
  if (!bytes) {
    return std::nullopt;
  }
  const std::string_view text = base::as_text(*bytes);
  std::size_t start = 0;
  // Accepts both line endings and a last line without one. For "a\r\nb" it gives "a" and moves
  // start to 3, then gives "b" and moves start to 5, past the size of 4, so the next call gives
  // none.
  auto next_line = [&text, &start]() -> std::optional<std::string_view> {
    if (start >= text.size()) {
      return std::nullopt;
    }
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    return line;
  };
  const std::optional<std::string_view> first = next_line();
  if (!first || *first != control.to_string()) {
    return std::nullopt;
  }
  PeerPorts ports;
  while (const std::optional<std::string_view> line = next_line()) {
    // A line that does not parse is skipped without losing the rest; for a repeated peer the last
    // line wins.
    if (auto entry = parse_control_ports_line(*line)) {
      ports.insert_or_assign(entry->peer, std::move(entry->ports));
    }
  }
  return ports;
}

base::Result<void> write_control_ports_file(const std::filesystem::path& state_folder,
                                            const crypto::EndpointId& control,
                                            const PeerPorts& ports) {
  std::string text = control.to_string() + "\n";
  for (const auto& [peer, ranges] : ports) {
    text += peer.to_string() + " " + proto::format_port_ranges(ranges) + "\n";
  }
  return sys::write_state_file(state_folder / CONTROL_PORTS_FILE, base::as_bytes(text),
                               sys::FileSecrecy::Plain);
}

std::optional<ControlPortsEntry> parse_control_ports_line(std::string_view line) {
  // Only the first blank separates: "id 22,80" splits into "id" and "22,80". A line without a
  // blank is no entry.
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

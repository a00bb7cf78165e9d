#pragma once
// The control plane's list of the ports each peer may reach here, cached in `control_ports`
// of the state folder: one entry a line, an endpoint id, one blank and a port list
// ("3f2a... 22,8000-8100"), after a first line that names the control plane that sent the list.

#include "quorvel/agent/trust/trust.h"

#include "quorvel/proto/port_ranges.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvel::agent {

inline constexpr std::string_view CONTROL_PORTS_FILE = "control_ports";

struct ControlPortsEntry {
  crypto::EndpointId peer;
  proto::PortRanges ports;

  friend bool operator==(const ControlPortsEntry&, const ControlPortsEntry&) = default;
};

// The cached list of `state_folder` when it was written for `control`: entries that do not
// read are skipped, a peer named twice keeps its later line. None when the file is missing or
// unreadable, or its first line (a final carriage return ignored) is not `control` in
// lowercase hexadecimal. Blocks.
std::optional<PeerPorts> read_control_ports_file(const std::filesystem::path& state_folder,
                                                 const crypto::EndpointId& control);

// Replaces `control_ports` of `state_folder` with `ports` from `control`, one line a peer in
// the map's order, through a temporary file beside it. Blocks.
base::Result<void> write_control_ports_file(const std::filesystem::path& state_folder,
                                            const crypto::EndpointId& control,
                                            const PeerPorts& ports);

// Deletes `control_ports` of `state_folder`; a missing file and every other failure are
// ignored, since a stale list only keeps ports closed until the next one arrives.
void remove_control_ports_file(const std::filesystem::path& state_folder);

// One entry line: the text up to the first blank is the peer's id, everything after that blank
// its port list. None when the line has no blank or either part does not read; the reader of
// the file then skips the line.
std::optional<ControlPortsEntry> parse_control_ports_line(std::string_view line);

} // namespace quorvel::agent

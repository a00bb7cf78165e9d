#pragma once
// The open ports kept across restarts: ports.toml in the app's settings folder, read once at
// start and written whole after each change.
//
//     [[port]]
//     machine = "..."     the machine's name as last known
//     endpoint = "..."    its endpoint id
//     host = "..."        a host behind it (left out for the machine itself)
//     port = 5432
//     local = 15432       the port wished here (left out: none)
//     last = 15432        the port it listened on the last time (left out: none yet)
//     on = true
//
// A file that does not read is kept as ports.toml.damaged before the first save replaces it.

#include "quorvel/base/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop::ports {

inline constexpr std::string_view PORTS_FILE = "ports.toml";
inline constexpr std::string_view DAMAGED_PORTS_FILE = "ports.toml.damaged";
// "{}" is the error with its causes.
inline constexpr std::string_view PORTS_UNREADABLE_FORMAT = "Could not read the open ports: {}";
inline constexpr std::string_view PORTS_UNSAVED_FORMAT = "Could not save the open ports: {}";

struct SavedPort {
  std::string machine;
  std::string endpoint;
  std::optional<std::string> host;
  std::uint16_t port = 0;
  std::optional<std::uint16_t> local;
  std::optional<std::uint16_t> last;
  bool on = false;
  friend bool operator==(const SavedPort&, const SavedPort&) = default;
};

// The ports of a ports.toml text, in file order. Fails (kind InvalidData) on TOML that does not
// parse (a key twice among its faults), a `port` that is no array of tables, a missing required
// key, a wrong type or a number outside 0-65535. Other keys are skipped.
base::Result<std::vector<SavedPort>> parse_ports_toml(std::string_view text);

// The text of `ports`, keys in the order above; no ports give an empty `port` array.
std::string ports_toml(std::span<const SavedPort> ports);

// What the Ports page starts from: the saved ports, and the problem to show when the file did
// not read.
struct PortsRead {
  std::vector<SavedPort> ports;
  std::optional<std::string> problem;
};

// A missing file gives no rows and no problem.
PortsRead read_ports_file(const std::filesystem::path& folder);

// Replaces the file with `saved` through ports.toml.tmp; a file there that does not read is
// first kept as ports.toml.damaged. A failure leaves the previous file in place.
base::Result<void> write_ports_file(const std::filesystem::path& folder,
                                    std::span<const SavedPort> saved);

} // namespace quorvel::desktop::ports
